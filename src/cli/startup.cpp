#include "cli/startup.h"

#include "cli/config.h"
#include "cli/scripts.h"
#include "util/paths.h"
#include "web/start_server.h"

namespace kilnyard {

void RunStartHook() {
  const std::string& config_path = GlobalConfig().ConfigPath;
  LoadConfig(config_path);
  // The script templates live beside the configuration file.
  const std::string dir = DirName(config_path);
  LoadInstallSh(JoinPath(dir, "install.sh"));
  LoadTestSh(JoinPath(dir, "test.sh"));
}

std::string RunStartAction() {
  Status served = StartServer();
  return served.error();
}

}  // namespace kilnyard
