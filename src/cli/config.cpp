#include "cli/config.h"

#include "util/fs.h"
#include "util/log.h"

namespace kilnyard {

Status SaveConfig(const Config& config, const std::string& path) {
  return WriteFile(path, EncodeConfig(config), 0600);
}

void LoadConfig(Config& config, const std::string& path) {
  if (!Exists(path)) {
    LogWarning("configuration file " + path + " not found");
    LogWarning("creating new configuration at " + path);
    if (Status saved = SaveConfig(config, path); !saved) {
      LogFatal("configuration is impossible: " + saved.error());
    }
  }
  Result<std::string> text = ReadFile(path);
  if (!text) LogFatal("configuration failed: " + text.error());
  if (Status decoded = DecodeConfig(*text, config); !decoded) {
    LogFatal("configuration failed: " + decoded.error());
  }
}

}  // namespace kilnyard
