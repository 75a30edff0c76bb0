// Loading and saving the configuration file at start-up.
#include "cli/config.h"

#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace kilnyard {
namespace {

// A key from the file as a JSON string: control bytes in it cannot break the
// log line.
std::string jsonQuoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string unknownKeyWarning(const std::string& key) {
  std::string warning = "unknown configuration key " + jsonQuoted(key);
  if (std::optional<std::string_view> nearest = NearestConfigKey(key)) {
    return warning + " (did you mean " + jsonQuoted(*nearest) + "?)";
  }
  std::string known;
  for (std::string_view k : ConfigKeys()) known += (known.empty() ? "" : ", ") + std::string(k);
  return warning + " (known keys: " + known + ")";
}

}  // namespace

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
  std::vector<std::string> unknown_keys;
  if (Status decoded = DecodeConfig(*text, config, &unknown_keys); !decoded) {
    LogFatal("configuration failed: " + path + ": " + decoded.error());
  }
  // Ignored, as old files may hold keys of other versions; but a typo here
  // would silently leave a default (such as every interface) in force.
  for (const std::string& key : unknown_keys) {
    LogWarning(unknownKeyWarning(key));
  }
}

}  // namespace kilnyard
