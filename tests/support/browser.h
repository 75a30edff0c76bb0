// Headless Chromium for the tests that check pages in a real browser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/server.h"
#include "support/tempdir.h"
#include "util/fd.h"

namespace kilnyard::testing {

// The chromium executable on PATH, or "".
std::string FindChromium();

// Load `url` in headless `chromium` with a fresh profile, let the page run
// for `budget_ms` of the browser's virtual time, and return the DOM as it
// is then (the run's status and output).
CommandResult DumpDom(const std::string& chromium, const std::string& url, int budget_ms);

// A page open in headless Chromium that the test reads whenever it chooses,
// through the browser's debugging protocol on a pair of pipes. Unlike
// DumpDom, the page runs in real time for as long as the test needs, so a
// test can act on the server and then wait for the page to show the result.
class BrowserPage {
 public:
  BrowserPage(const std::string& chromium, const std::string& url);
  ~BrowserPage();
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  // Whether the browser started and the page's session is open.
  bool ok() const { return !m_session.empty(); }
  // The page's DOM now, or nothing when the browser does not answer.
  std::optional<std::string> Dom();
  // Read the DOM until `done` holds for it or `timeout` passes; the last DOM
  // read either way (empty when none was).
  std::string WaitForDom(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout);
  // The value of the script `expression` in the page as JSON text ("3",
  // "\"/build/1\""), or nothing when it threw or the browser does not answer.
  std::optional<std::string> Evaluate(const std::string& expression);
  // A left click at (`x`, `y`), in CSS pixels of the viewport, sent as the
  // mouse's own events: it follows links as a user's click does.
  bool Click(double x, double y);
  // Save what the page shows now to `path` as PNG.
  bool Screenshot(const std::string& path);

 private:
  // Send one command and return its reply's "result" as JSON text, skipping
  // the events that come in between.
  std::optional<std::string> call(const std::string& method, const std::string& params_json,
                                  bool in_session);

  TempDir m_dir;
  pid_t m_pid = -1;
  UniqueFd m_to_browser;
  UniqueFd m_from_browser;
  std::string m_pending;  // bytes read past the last whole message
  int m_next_id = 1;
  std::string m_session;
};

}  // namespace kilnyard::testing
