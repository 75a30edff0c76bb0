// Headless Chromium for the tests that check pages in a real browser.
#pragma once

#include <string>

#include "support/server.h"

namespace kilnyard::testing {

// The chromium executable on PATH, or "".
std::string FindChromium();

// Load `url` in headless `chromium` with a fresh profile, let the page run
// for `budget_ms` of the browser's virtual time, and return the DOM as it
// is then (the run's status and output).
CommandResult DumpDom(const std::string& chromium, const std::string& url, int budget_ms);

}  // namespace kilnyard::testing
