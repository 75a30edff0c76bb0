#include "web/trigger.h"

#include <memory>

#include "runner/build.h"
#include "util/digest.h"
#include "util/escape.h"
#include "util/log.h"
#include "util/offload.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;
using http::Reply;
using http::Request;

boost::asio::awaitable<Reply> checkToken(const Service& service, http::Handler next, Request req) {
  const std::string branch = req.Query("branch").value_or("");
  const std::string token = req.Query("token").value_or("");
  if (!SecretsEqual(token, service.config.Token) && branch != "main") {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  co_return co_await next(std::move(req));
}

// The blocking part of a trigger, on one thread: hold a place in the queue,
// prepare, append and save, then hand the build to the scheduler straight
// from here, so that make does not wait for an I/O thread to come round.
Started startBuild(Service& service, const std::string& branch) {
  auto ticket = service.scheduler.Reserve();
  if (!ticket) return {Started::Outcome::Refused, ticket.error()};
  auto prepared = NewBuild(service.config, branch);
  if (!prepared) return {Started::Outcome::NotPrepared, prepared.error()};
  // A failed save has rolled the append back: file and memory agree, and the
  // checkout would only take more of the space that is lacking.
  const Build candidate = prepared.value();
  auto build = service.log.Append(std::move(prepared.value()));
  if (!build) {
    // Removed whatever Cleanup says: this build never was.
    if (Status removed = cleanup(candidate); !removed) LogWarning(removed.error());
    return {Started::Outcome::NotSaved, build.error()};
  }
  const int64_t id = build.value()->ID;
  service.scheduler.Submit(std::move(ticket.value()), build.value());
  return {Started::Outcome::Submitted, "", id};
}

// Made outside the coroutine: g++ 12 miscompiles capturing lambdas written
// inside a coroutine body.
auto startTask(Service& service, std::string branch) {
  return [&service, branch = std::move(branch)] { return startBuild(service, branch); };
}

}  // namespace

http::Handler TokenMiddleware(const Service& service, http::Handler next) {
  return [&service, next = std::move(next)](Request req) {
    return checkToken(service, next, std::move(req));
  };
}

boost::asio::awaitable<Started> StartBuild(Service& service, std::string branch) {
  const std::optional<Started> ran =
      co_await RunBlocking(service.preparations, startTask(service, std::move(branch)));
  if (!ran) co_return Started{Started::Outcome::Busy, ""};
  co_return *ran;
}

std::optional<Reply> RefusedStart(const Started& started) {
  switch (started.outcome) {
    case Started::Outcome::Submitted:
      break;
    case Started::Outcome::Busy:
      return http::TextError(beast_http::status::service_unavailable,
                             "too many builds being prepared; try again later");
    case Started::Outcome::NotPrepared:
      return http::TextError(beast_http::status::bad_request,
                             "failed to initialize new build: " + started.error);
    case Started::Outcome::NotSaved:
      LogError("unable to save db:" + started.error);
      return http::TextError(beast_http::status::internal_server_error, "unable to save build log");
    case Started::Outcome::Refused: {
      http::Reply busy = http::TextError(beast_http::status::service_unavailable, started.error);
      std::get<http::StringResponse>(busy).set(beast_http::field::retry_after, "30");
      return busy;
    }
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
  LogInfo("build branch " + LogEscape(*branch) + " called");

  const Started started = co_await StartBuild(service, *branch);
  if (auto refused = RefusedStart(started)) co_return std::move(*refused);
  co_return http::Accepted("/", "Accepted");
}

}  // namespace kilnyard
