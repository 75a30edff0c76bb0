#include "cli/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/config.h"
#include "cli/scripts.h"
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

void RunStartAction(const Config& config, ScriptTemplates scripts, std::string version) {
  // Lives until the process ends: neither exit below unwinds this frame, so
  // threads that still hold references to it (a clone that the stop cut
  // short) stay safe.
  Result<std::unique_ptr<Runner>> runner = MakeRunner(config);
  if (!runner) LogFatal("configuration failed: " + runner.error());
  Service service(config, std::move(scripts), std::move(*runner), std::move(version));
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
