#include "web/trigger.h"

#include "util/digest.h"
#include "util/escape.h"
#include "util/log.h"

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

}  // namespace

http::Handler TokenMiddleware(const Service& service, http::Handler next) {
  return [&service, next = std::move(next)](Request req) {
    return checkToken(service, next, std::move(req));
  };
}

std::optional<Reply> RefusedStart(const Builds::Started& started) {
  switch (started.outcome) {
    case Builds::Started::Outcome::Submitted:
    case Builds::Started::Outcome::Joined:
      break;
    case Builds::Started::Outcome::Busy:
      return http::TextError(beast_http::status::service_unavailable,
                             "too many builds being prepared; try again later");
    case Builds::Started::Outcome::NotPrepared:
      return http::TextError(beast_http::status::bad_request,
                             "failed to initialize new build: " + started.error);
    case Builds::Started::Outcome::NotSaved:
      LogError("unable to save db:" + started.error);
      return http::TextError(beast_http::status::internal_server_error, "unable to save build log");
    case Builds::Started::Outcome::Refused: {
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

  // The middleware let main through without the token.
  const Requester requester = SecretsEqual(req.Query("token").value_or(""), service.config.Token)
                                  ? Requester::Trusted
                                  : Requester::Anonymous;
  const Builds::Started started = co_await service.builds.Start(*branch, requester);
  if (auto refused = RefusedStart(started)) co_return std::move(*refused);
  if (started.outcome == Builds::Started::Outcome::Joined) {
    co_return http::Accepted("/build/" + std::to_string(started.id), "Accepted");
  }
  co_return http::Accepted("/", "Accepted");
}

}  // namespace kilnyard
