#include "web/trigger.h"

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "build/build.h"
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
bool appendAndSave(const std::shared_ptr<Build>& build) {
  std::unique_lock lock(build_log.Mutex);
  build->ID = static_cast<int64_t>(build_log.Builds.size());
  build_log.Builds.push_back(build);
  if (Status saved = build_log.Save(std::move(lock)); !saved) {
    LogFatal("unable to save db:" + saved.error());
  }
  return true;
}

// The blocking steps as function objects made outside the coroutine: g++ 12
// miscompiles capturing lambdas written inside a coroutine body.
auto prepareTask(std::string branch) {
  return [branch = std::move(branch)] { return NewBuild(branch); };
}
auto appendTask(std::shared_ptr<Build> build) {
  return [build = std::move(build)] { return appendAndSave(build); };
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

  auto prepared = co_await http::RunBlocking(prepareTask(*branch));
  if (!prepared) {
    co_return http::TextError(beast_http::status::bad_request,
                              "failed to initialize new build: " + prepared.error());
  }
  std::shared_ptr<Build> build = std::move(prepared.value());
  co_await http::RunBlocking(appendTask(build));

  try {
    std::thread(runBuild, build).detach();
  } catch (const std::system_error& e) {
    LogError(std::string("unable to start build thread: ") + e.what());
    co_return http::TextError(beast_http::status::internal_server_error, "unable to start build");
  }
  co_return accepted();
}

}  // namespace kilnyard
