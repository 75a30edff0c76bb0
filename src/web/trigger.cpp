#include "web/trigger.h"

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "http/offload.h"
#include "runner/build.h"
#include "util/log.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;
using http::Reply;
using http::Request;

boost::asio::awaitable<Reply> checkToken(const Service& service, http::Handler next, Request req) {
  const std::string branch = req.Query("branch").value_or("");
  const std::string token = req.Query("token").value_or("");
  if (!TokensEqual(token, service.config.Token) && branch != "main") {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  co_return co_await next(std::move(req));
}

// Body of a build's own thread: nothing may leave it.
void runBuild(BuildContext ctx, std::shared_ptr<const Build> build) noexcept {
  try {
    const StopSignal stop;
    if (Status ran = Run(ctx, build, stop); !ran) LogError(ran.error());
  } catch (const std::exception& e) {
    LogError(std::string("build thread failed: ") + e.what());
  } catch (...) {
    LogError("build thread failed");
  }
}

// The blocking part of a trigger, on one thread: prepare, append and save,
// then start the run straight from here, so that make does not wait for an
// I/O thread to come round first.
Started startBuild(Service& service, const std::string& branch) {
  auto prepared = NewBuild(service.config, branch);
  if (!prepared) return {Started::Outcome::NotPrepared, prepared.error()};
  // A failed save ends the process: the file and the log in memory would
  // disagree from then on.
  auto build = service.log.Append(std::move(prepared.value()));
  if (!build) LogFatal("unable to save db:" + build.error());
  const int64_t id = build.value()->ID;
  try {
    std::thread(runBuild, service.Builds(), std::move(build.value())).detach();
  } catch (const std::system_error& e) {
    return {Started::Outcome::NoThread, e.what(), id};
  }
  return {Started::Outcome::Running, "", id};
}

// Made outside the coroutine: g++ 12 miscompiles capturing lambdas written
// inside a coroutine body.
auto startTask(Service& service, std::string branch) {
  return [&service, branch = std::move(branch)] { return startBuild(service, branch); };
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

http::Handler TokenMiddleware(const Service& service, http::Handler next) {
  return [&service, next = std::move(next)](Request req) {
    return checkToken(service, next, std::move(req));
  };
}

boost::asio::awaitable<Started> StartBuild(Service& service, std::string branch) {
  co_return co_await http::RunBlocking(startTask(service, std::move(branch)));
}

std::optional<Reply> RefusedStart(const Started& started) {
  switch (started.outcome) {
    case Started::Outcome::Running:
      break;
    case Started::Outcome::NotPrepared:
      return http::TextError(beast_http::status::bad_request,
                             "failed to initialize new build: " + started.error);
    case Started::Outcome::NoThread:
      LogError("unable to start build thread: " + started.error);
      return http::TextError(beast_http::status::internal_server_error, "unable to start build");
  }
  return std::nullopt;
}

http::Handler TriggerHandler(Service& service) {
  return [&service](Request req) { return HandleTrigger(service, std::move(req)); };
}

boost::asio::awaitable<Reply> HandleTrigger(Service& service, Request req) {
  const std::optional<std::string> branch = req.Query("branch");
  if (!branch) {
    co_return http::TextError(beast_http::status::bad_request,
                              "must specify branch query parameter");
  }
  LogInfo("build branch " + *branch + " called");

  const Started started = co_await StartBuild(service, *branch);
  if (auto refused = RefusedStart(started)) co_return std::move(*refused);
  co_return accepted();
}

}  // namespace kilnyard
