#include "support/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/tempdir.h"

namespace kilnyard::testing {

std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

CommandResult DumpDom(const std::string& chromium, const std::string& url, int budget_ms) {
  TempDir profile;
  // Standard error (the browser's own complaints about D-Bus and the like)
  // is left out of the DOM.
  return RunCommand({"sh", "-c", "exec \"$@\" 2>/dev/null", "chromium", "timeout", "150",
                     chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-quic", "--user-data-dir=" + profile.path(),
                     "--virtual-time-budget=" + std::to_string(budget_ms), "--dump-dom", url});
}

}  // namespace kilnyard::testing
