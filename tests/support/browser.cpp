/*
 * Runs Chromium without a window for tests, either once to print a page's DOM or as a live page
 * driven by commands. The live page talks over two named pipes, on which each message is JSON text
 * ended by a NUL byte. The constructor starts the browser, opens the pipes, finds the page's
 * target and attaches to it; the session id is stored last, so a failure at an earlier step leaves
 * ok() false. The other operations go through call(), which sends one command and waits for its
 * reply. They share the pipes, the buffer and the id counter without a lock, so a page belongs to
 * one thread at a time.
 */
#include "support/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http/authorization.h"
#include "runner/process.h"
#include "util/fs.h"

namespace kilnyard::testing {

using namespace std::chrono_literals;

namespace {

// Answers that take longer than this mean the browser is stuck or gone.
constexpr auto k_reply_timeout = 30s;

// The flags every headless run here shares: a fresh profile, no sandbox
// (tests run as root in CI), and nothing that reaches beyond this host.
std::vector<std::string> headlessArgs(const std::string& chromium, const std::string& profile) {
  return {chromium,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-quic",
          "--user-data-dir=" + profile};
}

}  // namespace

// The first match on PATH wins. An empty entry stands for the current directory, so
// "/usr/bin::/opt" tries /usr/bin/chromium, ./chromium and /opt/chromium in that order.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

CommandResult DumpDom(const std::string& chromium, const std::string& url, int budget_ms) {
  // The profile directory has to exist until the browser has ended, so it is a local that outlives
  // the RunCommand call.
  TempDir profile;
  // After sh -c and its script, the next word becomes $0 and is not part of "$@". "chromium" is
  // only that name; what gets executed is timeout 150 followed by the real path and flags, so a
  // hung browser is stopped after 150 seconds.
  std::vector<std::string> argv = {"sh",       "-c",      "exec \"$@\" 2>/dev/null",
                                   "chromium", "timeout", "150"};
  for (auto& arg : headlessArgs(chromium, profile.path())) argv.push_back(std::move(arg));
  argv.push_back("--virtual-time-budget=" + std::to_string(budget_ms));
  argv.push_back("--dump-dom");
  argv.push_back(url);
  // Standard error (the browser's own complaints about D-Bus and the like)
  // is left out of the DOM.
  return RunCommand(argv);
}

// Any step that fails returns early with m_session empty, so callers must check ok() instead of
// expecting an exception.
BrowserPage::BrowserPage(const std::string& chromium, const std::string& url) {
  // The debugging protocol speaks on descriptors 3 (commands in) and 4
  // (replies out). The process code hands a child only 0, 1 and 2, so a
  // shell opens two named pipes there before it becomes the browser.
  const std::string in = m_dir.path() + "/commands";
  const std::string out = m_dir.path() + "/replies";
  if (::mkfifo(in.c_str(), 0600) != 0 || ::mkfifo(out.c_str(), 0600) != 0) return;
  ProcessSpec job;
  // The shell opens the two pipes from left to right, and each open waits for the other side. The
  // code below must therefore open the command pipe first and the reply pipe second; the other way
  // round, both sides would wait forever.
  job.argv = {"sh", "-c", "exec \"$@\" 3<\"$KILNYARD_CDP_IN\" 4>\"$KILNYARD_CDP_OUT\"", "chromium"};
  for (auto& arg : headlessArgs(chromium, m_dir.path() + "/profile")) {
    job.argv.push_back(std::move(arg));
  }
  job.argv.push_back("--remote-debugging-pipe");
  job.argv.push_back(url);
  // Passing the paths in the environment and quoting them in the script keeps odd characters in a
  // path from being read as shell syntax.
  job.env = {"KILNYARD_CDP_IN=" + in, "KILNYARD_CDP_OUT=" + out};
  // Its own process group, so the renderers go with it at the end.
  job.session = Session::New;
  UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto pid = StartProcess(job, quiet.get(), quiet.get());
  if (!pid) return;
  // Stored before the pipes are opened, so the destructor also ends a browser whose setup fails
  // later.
  m_pid = *pid;

  // A writer's open without waiting succeeds once the shell is opening the
  // reading end.
  const auto deadline = std::chrono::steady_clock::now() + k_reply_timeout;
  // With O_NONBLOCK, opening a pipe for writing fails at once while nobody has it open for
  // reading. Trying again every 20 ms up to the deadline avoids the endless wait of a plain open
  // when the shell never gets that far.
  while (!m_to_browser.valid() && std::chrono::steady_clock::now() < deadline) {
    m_to_browser = UniqueFd(::open(in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!m_to_browser.valid()) std::this_thread::sleep_for(20ms);
  }
  // Only the open needed O_NONBLOCK. The flag is cleared next so that a write in call() waits for
  // room when the pipe is full.
  if (!m_to_browser.valid()) return;
  ::fcntl(m_to_browser.get(), F_SETFL, 0);
  // The shell opens its writing end next; this open waits for it, and reads
  // then wait in poll.
  m_from_browser = UniqueFd(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
  // Reads, unlike writes, must not block: call() may reach read() with nothing there, after an
  // interrupted poll for instance, and still has to notice its deadline.
  if (!m_from_browser.valid()) return;
  ::fcntl(m_from_browser.get(), F_SETFL, O_NONBLOCK);
  // A browser that died must fail the test, not end it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  // The page's target may come a little after the browser answers.
  std::string target_id;
  while (target_id.empty() && std::chrono::steady_clock::now() < deadline) {
    auto targets = call("Target.getTargets", "{}", false);
    if (!targets) return;
    const auto listed = nlohmann::json::parse(*targets, nullptr, false);
    if (!listed.is_object()) return;
    // Targets of other types are skipped, and if several pages are listed the last one is used.
    for (const auto& info : listed.value("targetInfos", nlohmann::json::array())) {
      if (info.value("type", "") == "page") target_id = info.value("targetId", "");
    }
    if (target_id.empty()) std::this_thread::sleep_for(50ms);
  }
  if (target_id.empty()) return;
  // With flatten, messages for the page travel on this same connection and are marked by a
  // top-level sessionId, which is what call() adds.
  auto attached = call("Target.attachToTarget",
                       nlohmann::json{{"targetId", target_id}, {"flatten", true}}.dump(), false);
  if (!attached) return;
  const auto session = nlohmann::json::parse(*attached, nullptr, false);
  if (session.is_object()) m_session = session.value("sessionId", "");
}

BrowserPage::~BrowserPage() {
  // The check matters because m_pid starts at -1, and negating that would send the signal to
  // process 1. For a real pid the minus sign addresses the whole process group, and the wait then
  // reaps the child.
  if (m_pid > 0) {
    ::kill(-m_pid, SIGKILL);
    (void)WaitProcess(m_pid);
  }
}

std::optional<std::string> BrowserPage::call(const std::string& method,
                                             const std::string& params_json, bool in_session) {
  if (!m_to_browser.valid() || !m_from_browser.valid()) return std::nullopt;
  // Ids start at 1 and are not reused within a page, so a late reply to a command that timed out
  // cannot be taken for this one's.
  const int id = m_next_id++;
  nlohmann::json command = {{"id", id},
                            {"method", method},
                            {"params", nlohmann::json::parse(params_json, nullptr, false)}};
  if (in_session) command["sessionId"] = m_session;
  // The NUL is added as a char because a "\0" literal would append nothing. It cannot occur inside
  // the message, since dump() escapes control characters.
  const std::string message = command.dump() + '\0';
  // A write may take only part of the message, so the loop goes on from where it stopped. When the
  // browser is gone the write fails with an error, as SIGPIPE is ignored, and the call returns
  // nothing.
  for (size_t sent = 0; sent < message.size();) {
    const ssize_t n = ::write(m_to_browser.get(), message.data() + sent, message.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }

  const auto deadline = std::chrono::steady_clock::now() + k_reply_timeout;
  for (;;) {
    // Whole messages already buffered are handled before more is read. If the buffer holds one
    // full message, a NUL and the start of another, the first is parsed and removed and the start
    // stays for the next read. Events carry no id, so they count as 0 and never match.
    for (size_t end; (end = m_pending.find('\0')) != std::string::npos;) {
      auto reply = nlohmann::json::parse(m_pending.substr(0, end), nullptr, false);
      m_pending.erase(0, end + 1);
      if (reply.is_object() && reply.value("id", 0) == id) {
        // A refused command is answered with an error member in place of the result.
        if (!reply.contains("result")) return std::nullopt;
        return reply["result"].dump();
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd ready{m_from_browser.get(), POLLIN, 0};
    // An interrupted poll is no failure; the loop goes round and works out the remaining time
    // again.
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t n = ::read(m_from_browser.get(), chunk, sizeof chunk);
    if (n == 0) return std::nullopt;  // the browser closed its end
    if (n > 0) m_pending.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> BrowserPage::Dom() {
  if (!ok()) return std::nullopt;
  // returnByValue puts the string itself in the reply instead of a handle to it. call() has
  // already taken off the outer result, so the one read below is the script's own, with the text
  // in its value member.
  auto result =
      call("Runtime.evaluate",
           R"({"expression":"document.documentElement.outerHTML","returnByValue":true})", true);
  if (!result) return std::nullopt;
  const auto evaluated = nlohmann::json::parse(*result, nullptr, false);
  const auto value = evaluated.is_object() ? evaluated.value("result", nlohmann::json::object())
                                           : nlohmann::json::object();
  if (!value.contains("value") || !value["value"].is_string()) return std::nullopt;
  return value["value"].get<std::string>();
}

std::optional<std::string> BrowserPage::Evaluate(const std::string& expression) {
  if (!ok()) return std::nullopt;
  auto result =
      call("Runtime.evaluate",
           nlohmann::json{{"expression", expression}, {"returnByValue", true}}.dump(), true);
  if (!result) return std::nullopt;
  const auto evaluated = nlohmann::json::parse(*result, nullptr, false);
  if (!evaluated.is_object() || evaluated.contains("exceptionDetails")) return std::nullopt;
  const auto value = evaluated.value("result", nlohmann::json::object());
  // An expression that yields undefined has no value member, so it gives nothing, just as a script
  // that threw does.
  if (!value.contains("value")) return std::nullopt;
  return value["value"].dump();
}

bool BrowserPage::Click(double x, double y) {
  if (!ok()) return false;
  // The page sees a click only from both events. Each call waits for its reply, so the release is
  // not sent before the press has been answered.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    const nlohmann::json event = {
        {"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
    if (!call("Input.dispatchMouseEvent", event.dump(), true)) return false;
  }
  return true;
}

bool BrowserPage::Screenshot(const std::string& path) {
  if (!ok()) return false;
  auto result = call("Page.captureScreenshot", R"({"format":"png"})", true);
  if (!result) return false;
  const auto shot = nlohmann::json::parse(*result, nullptr, false);
  if (!shot.is_object() || !shot.contains("data") || !shot["data"].is_string()) return false;
  // The picture comes as Base64 text inside the JSON and must be decoded before it is written.
  const std::optional<std::string> png = http::Base64Decode(shot["data"].get<std::string>());
  return png && WriteFile(path, *png, 0644).ok();
}

// The returned text does not say whether `done` held, so callers check it again. The DOM is read
// before the clock, which gives at least one try even with a zero timeout. A single read may
// itself wait up to k_reply_timeout, so the call can outlast `timeout`.
std::string BrowserPage::WaitForDom(const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    if (auto dom = Dom()) {
      last = std::move(*dom);
      if (done(last)) return last;
    }
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace kilnyard::testing
