// The operator's script template files.
#include "cli/scripts.h"

#include "util/fs.h"
#include "util/log.h"

namespace kilnyard {
namespace {

// The shared steps of loading one template file; `name` is "install.sh" or
// "test.sh".
void loadScript(const std::string& path, const std::string& name, std::string& text) {
  LogInfo("loading " + name + " template from: " + path);
  if (!Exists(path)) {
    LogWarning(name + " file " + path + " not found");
    LogWarning("creating new " + name + " at " + path);
    if (Status saved = WriteFile(path, text, 0666); !saved) {
      LogFatal("configuration for " + name + " is impossible: " + saved.error());
    }
  }
  Result<std::string> content = ReadFile(path);
  if (!content) {
    // Opening failures are logged as they are; read failures get a prefix.
    if (content.error().starts_with("open ")) LogFatal(content.error());
    LogFatal("unable to read " + name + " file: " + content.error());
  }
  text = std::move(*content);
}

}  // namespace

void LoadInstallSh(const std::string& path, std::string& text) {
  loadScript(path, "install.sh", text);
}
Status SaveInstallSh(const std::string& path, std::string_view text) {
  return WriteFile(path, text, 0666);
}
void LoadTestSh(const std::string& path, std::string& text) { loadScript(path, "test.sh", text); }
Status SaveTestSh(const std::string& path, std::string_view text) {
  return WriteFile(path, text, 0666);
}

}  // namespace kilnyard
