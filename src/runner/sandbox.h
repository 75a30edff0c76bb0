// The build sandbox: what make and everything it starts may see and change.
// Builds run under bubblewrap in PID, IPC and UTS namespaces of their own
// with a fresh /proc (no process of the server or of another build is
// visible, and every process of the build ends with it), the root file
// system read-only, the server's files hidden (DataDir, the configuration's
// directory, the TLS files), and only their checkout, the shared cache and a
// private /tmp writable. A server running as root builds as an unprivileged
// user.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "store/config.h"
#include "util/result.h"

namespace kilnyard {

// The unprivileged account builds run as.
struct BuildAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

struct Sandbox {
  // The bwrap program.
  std::string bwrap = "bwrap";
  // Who builds run as when the server runs as root; nothing for the server's
  // own user.
  std::optional<BuildAccount> account;
  // Whether builds reach the network.
  bool network = true;
  // The one directory besides its checkout that every build may write,
  // bound at the same path in each (absolute).
  std::string cache_dir;
  // Directories (absolute) that builds see empty: DataDir, the
  // configuration's directory.
  std::vector<std::string> hidden_dirs;
  // Files (absolute) that builds see empty: the configuration, the TLS
  // certificate and key.
  std::vector<std::string> hidden_files;
};

// The argument vector that runs a command inside `sandbox`, with `checkout`
// (absolute) writable at its own path and as the working directory; the
// command's own arguments follow it. It names paths only, never a secret:
// processes of the build can read it.
std::vector<std::string> SandboxArgv(const Sandbox& sandbox, const std::string& checkout);

// The sandbox that `config` asks for: nothing for Sandbox "none". Makes
// DataDir's cache directory (owned by the build account) and starts the
// sandbox once to see that it works here. The error, to end start-up with,
// says what is wrong: an unknown Sandbox or BuildUser, bwrap missing from
// PATH, or a host that does not let the sandbox start (and bwrap's words).
Result<std::optional<Sandbox>> PrepareSandbox(const Config& config);

// Give `checkout` and everything in it to the build account, when the
// sandbox has one (before make).
Status PrepareCheckout(const Sandbox& sandbox, const std::string& checkout);

// Give `checkout` back to the server's user once every process of the build
// has ended: its artifacts and a kept checkout are the server's again.
Status ReturnCheckout(const Sandbox& sandbox, const std::string& checkout);

// Runs each command of another runner inside the sandbox, its directory as
// the checkout.
class SandboxRunner final : public Runner {
 public:
  SandboxRunner(Sandbox sandbox, std::unique_ptr<Runner> inner)
      : m_sandbox(std::move(sandbox)), m_inner(std::move(inner)) {}

  Result<ProcessExit> Run(const Command& command, const OutputSink& sink,
                          const StopSignal& stop) override;

 private:
  Sandbox m_sandbox;
  std::unique_ptr<Runner> m_inner;
};

}  // namespace kilnyard
