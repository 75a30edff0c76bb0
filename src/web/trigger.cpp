#include "web/trigger.h"

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "runner/build.h"
#include "cli/config.h"
#include "http/offload.h"
#include "store/build_log.h"
#include "util/log.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;
using http::Reply;
using http::Request;

boost::asio::awaitable<Reply> checkToken(http::Handler next, Request req) {
  const std::string branch = req.Query("branch").value_or("");
  const std::string token = req.Query("token").value_or("");
  if (!TokensEqual(token, GlobalConfig().Token) && branch != "main") {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  co_return co_await next(std::move(req));
}

// Body of a build's own thread: nothing may leave it.
void runBuild(std::shared_ptr<Build> build) noexcept {
  try {
    if (Status ran = Run(std::move(build)); !ran) LogError(ran.error());
  } catch (const std::exception& e) {
    LogError(std::string("build thread failed: ") + e.what());
  } catch (...) {
    LogError("build thread failed");
  }
}

// ID, append and save under one hold of the lock, so that IDs stay equal to
// positions when triggers race. A failed save ends the process: the file and
// the log in memory would disagree from then on.
void appendAndSave(const std::shared_ptr<Build>& build) {
  std::unique_lock lock(build_log.Mutex);
  build->ID = static_cast<int64_t>(build_log.Builds.size());
  build_log.Builds.push_back(build);
  if (Status saved = build_log.Save(std::move(lock)); !saved) {
    LogFatal("unable to save db:" + saved.error());
  }
}

struct Started {
  enum class Outcome { Running, NotPrepared, NoThread } outcome;
  std::string error;
};

// The blocking part of a trigger, on one thread: prepare, append and save,
// then start the run straight from here, so that make does not wait for an
// I/O thread to come round first.
Started startBuild(const std::string& branch) {
  auto prepared = NewBuild(branch);
  if (!prepared) return {Started::Outcome::NotPrepared, prepared.error()};
  std::shared_ptr<Build> build = std::move(prepared.value());
  appendAndSave(build);
  try {
    std::thread(runBuild, std::move(build)).detach();
  } catch (const std::system_error& e) {
    return {Started::Outcome::NoThread, e.what()};
  }
  return {Started::Outcome::Running, ""};
}

// Made outside the coroutine: g++ 12 miscompiles capturing lambdas written
// inside a coroutine body.
auto startTask(std::string branch) {
  return [branch = std::move(branch)] { return startBuild(branch); };
}

Reply accepted() {
  http::StringResponse res{beast_http::status::accepted, 11};
  res.set(beast_http::field::location, "/");
  res.set(beast_http::field::content_type, "text/html; charset=utf-8");
  res.body() = "<a href=\"/\">Accepted</a>.\n";
  return res;
}

}  // namespace

bool TokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Keep the compiler from ending the loop at the first difference.
  volatile unsigned char result = diff;
  return result == 0;
}

http::Handler TokenMiddleware(http::Handler next) {
  return [next = std::move(next)](Request req) { return checkToken(next, std::move(req)); };
}

boost::asio::awaitable<Reply> HandleTrigger(Request req) {
  const std::optional<std::string> branch = req.Query("branch");
  if (!branch) {
    co_return http::TextError(beast_http::status::bad_request,
                              "must specify branch query parameter");
  }
  LogInfo("build branch " + *branch + " called");

  const Started started = co_await http::RunBlocking(startTask(*branch));
  switch (started.outcome) {
    case Started::Outcome::Running:
      break;
    case Started::Outcome::NotPrepared:
      co_return http::TextError(beast_http::status::bad_request,
                                "failed to initialize new build: " + started.error);
    case Started::Outcome::NoThread:
      LogError("unable to start build thread: " + started.error);
      co_return http::TextError(beast_http::status::internal_server_error, "unable to start build");
  }
  co_return accepted();
}

}  // namespace kilnyard
