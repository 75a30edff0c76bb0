// End-to-end test support: the real kilnyard binary as a child process, a
// small blocking HTTP client, and a command runner for fixtures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kilnyard::testing {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  // Header names in lower case; the first value of each.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection to 127.0.0.1:`port`. Status 0 when the
// connection closed without a reply.
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = "");

// Send `raw` bytes on a fresh connection and return everything received until
// the peer closes or `timeout` passes.
std::string RawExchange(int port, const std::string& raw,
                        std::chrono::milliseconds timeout = 5000ms);

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error, interleaved
};

// Run `argv` (no shell) in `cwd` with `env` added to the environment.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd = ".",
                         const std::vector<std::string>& env = {});

// Path of the kilnyard binary under test (KILNYARD_BINARY overrides the one
// this build made).
std::string KilnyardBinary();
// The source tree (KILNYARD_SOURCE_DIR overrides this build's).
std::string SourceDir();

// A free port on 127.0.0.1 at the time of the call.
int FreePort();

class ServerProcess {
 public:
  // Start kilnyard with `args` in `cwd`; its stdout and stderr go to files.
  // With a `launcher` ({"prlimit", "--nofile=40:40", "--"}), that command
  // runs and execs kilnyard in its place, keeping its process.
  ServerProcess(std::string cwd, std::vector<std::string> args,
                const std::vector<std::string>& env = {},
                const std::vector<std::string>& launcher = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The port from the "listening on" log line; nullopt if the process ended
  // or `timeout` passed first.
  std::optional<int> WaitListening(std::chrono::milliseconds timeout = 20000ms);
  // The exit status; nullopt if still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20000ms);
  // Wait until standard error contains `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 20000ms);
  std::string Stderr() const;
  std::string Stdout() const;
  pid_t pid() const { return m_pid; }

 private:
  std::string m_cwd;
  std::string m_out_path;
  std::string m_err_path;
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

}  // namespace kilnyard::testing
