#include "cli/startup.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cli/config.h"
#include "cli/scripts.h"
#include "runner/sandbox.h"
#include "runner/slurm.h"
#include "util/log.h"
#include "util/paths.h"
#include "web/start_server.h"
#include "web/templates.h"

namespace kilnyard {

ScriptTemplates RunStartHook(Config& config) {
  LoadConfig(config, config.ConfigPath);
  // The script templates live beside the configuration file.
  const std::string dir = DirName(config.ConfigPath);
  ScriptTemplates scripts{std::string(k_default_install_tpl), std::string(k_default_test_tpl)};
  LoadInstallSh(JoinPath(dir, "install.sh"), scripts.install);
  LoadTestSh(JoinPath(dir, "test.sh"), scripts.test);
  return scripts;
}

namespace {

// Every page is rendered into a fresh string of up to a few MiB and freed once
// sent. By default glibc hands such memory back to the kernel at once (its
// thresholds adapt to the largest block freed, and the I/O threads' arenas
// are trimmed on free), so the next request faults the same pages in again,
// and page faults of parallel threads queue on one address-space lock: under
// load that cost more CPU than rendering. Keeping up to 64 MiB of freed memory
// for reuse, and serving blocks below 16 MiB from the heap, halves the CPU per
// index page of 1,000 builds with 32 clients; larger blocks still go straight
// back.
void tuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace

void RunStartAction(const Config& config, ScriptTemplates scripts, std::string version) {
  tuneAllocator();
  // Lives until the process ends: neither exit below unwinds this frame, so
  // threads that still hold references to it (a clone that the stop cut
  // short) stay safe.
  if (Status ok = CheckRunner(config); !ok) LogFatal("configuration failed: " + ok.error());
  // A DataDir that cannot be one is for StartServer to report.
  std::error_code ec;
  const bool data_dir_fails =
      config.DataDir.empty() || (std::filesystem::exists(config.DataDir, ec) &&
                                 !std::filesystem::is_directory(config.DataDir, ec));
  Result<std::optional<Sandbox>> sandbox =
      data_dir_fails ? std::optional<Sandbox>() : PrepareSandbox(config);
  if (!sandbox) LogFatal("Sandbox \"" + config.Sandbox + "\": " + sandbox.error());
  if (!*sandbox && !data_dir_fails) {
    LogWarning(
        "Sandbox is \"none\": builds run with the server's rights and see its files, its "
        "configuration and its processes");
  }
  Result<std::unique_ptr<Runner>> runner = MakeRunner(config, std::move(*sandbox));
  if (!runner) LogFatal("configuration failed: " + runner.error());
  Service service(config, std::move(scripts), std::move(*runner), std::move(version));
  if (!service.signing) LogFatal("configuration failed: " + service.signing.error());
  const std::optional<StartFailure> failed = StartServer(service);
  if (!failed) {
    LogInfo("kilnyard stopped");
    FlushLogs();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (failed->stage == StartFailure::Stage::Database) PlainFatal(failed->message);
  LogFatal(failed->message);
}

}  // namespace kilnyard
