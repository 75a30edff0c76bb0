#include "cli/scripts.h"

#include "util/fs.h"
#include "util/log.h"
#include "web/templates.h"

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

std::string install_tpl(k_default_install_tpl);
std::string test_tpl(k_default_test_tpl);

void LoadInstallSh(const std::string& path) { loadScript(path, "install.sh", install_tpl); }
Status SaveInstallSh(const std::string& path) { return WriteFile(path, install_tpl, 0666); }
void LoadTestSh(const std::string& path) { loadScript(path, "test.sh", test_tpl); }
Status SaveTestSh(const std::string& path) { return WriteFile(path, test_tpl, 0666); }

}  // namespace kilnyard
