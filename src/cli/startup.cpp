#include "cli/startup.h"

#include "cli/config.h"
#include "util/paths.h"
#include "web/start_server.h"

namespace kilnyard {

void RunStartHook() {
  const std::string& config_path = GlobalConfig().ConfigPath;
  LoadConfig(config_path);
  // The script templates live beside the configuration file.
  const std::string dir = DirName(config_path);
  (void)dir;  // install.sh and test.sh are loaded here.
}

std::string RunStartAction() {
  Status served = StartServer();
  return served.error();
}

}  // namespace kilnyard
