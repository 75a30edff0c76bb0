/*
 * Turns a request for a build into a started build or an error reply. TokenMiddleware stands in
 * front and passes on requests that hold the token or ask for the open main branch. HandleTrigger
 * then compares the token again to tell trusted from anonymous requesters, asks RefusedForSpace,
 * and only after that calls Builds::Start, whose outcome goes through RefusedStart. Both refusal
 * helpers return nullopt for "carry on" and a finished reply otherwise. The handlers keep a
 * reference to the Service, which must outlive them.
 */
#include "web/trigger.h"

#include "util/digest.h"
#include "util/escape.h"
#include "util/log.h"
#include "util/offload.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;
using http::Reply;
using http::Request;

// `next` and `req` are taken by value so that the coroutine frame owns them; references could
// dangle once it suspends at co_await.
boost::asio::awaitable<Reply> checkToken(const Service& service, http::Handler next, Request req) {
  const std::string branch = req.Query("branch").value_or("");
  const std::string token = req.Query("token").value_or("");
  // Main at its head is open to anyone; a chosen commit of it is not.
  const bool open = branch == "main" && !req.Query("commit");
  // "?branch=main" passes without a token, while "?branch=main&commit=abc" and "?branch=dev" need
  // it. Missing parameters are compared as empty strings.
  if (!SecretsEqual(token, service.config.Token) && !open) {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  co_return co_await next(std::move(req));
}

// Janitor::EnsureSpace as a task for the reply pool: it may remove trees.
// Made outside the coroutine: g++ 12 miscompiles capturing lambdas in a
// coroutine body.
auto spaceTask(Service& service) {
  return [&service] { return service.janitor.EnsureSpace(); };
}

}  // namespace

http::Handler TokenMiddleware(const Service& service, http::Handler next) {
  // The handler can be called many times, so each call gives checkToken a copy of `next` and keeps
  // its own.
  return [&service, next = std::move(next)](Request req) {
    return checkToken(service, next, std::move(req));
  };
}

// An outcome without a case here falls out of the switch and counts as a successful start, so a
// new enumerator needs its own case.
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
    case Builds::Started::Outcome::NotOnBranch:
      return http::TextError(beast_http::status::bad_request, "commit not on branch");
    case Builds::Started::Outcome::NotFound:
      return http::TextError(beast_http::status::not_found, "build not found");
    case Builds::Started::Outcome::NotSaved:
      // The details go to the log only and the caller gets a general text, unlike NotPrepared,
      // which passes the error on.
      LogError("unable to save db:" + started.error);
      return http::TextError(beast_http::status::internal_server_error, "unable to save build log");
    case Builds::Started::Outcome::Refused: {
      http::Reply busy = http::TextError(beast_http::status::service_unavailable, started.error);
      // std::get throws std::bad_variant_access if TextError ever returns another alternative of
      // Reply than a StringResponse.
      std::get<http::StringResponse>(busy).set(beast_http::field::retry_after, "30");
      return busy;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Reply>> RefusedForSpace(Service& service) {
  // Two answers are nested here: an empty optional means that the check did not run, and false
  // inside it means that it ran and found too little space. Hence 503 for the first and 507 for
  // the second.
  const std::optional<bool> space = co_await RunBlocking(service.reply_work, spaceTask(service));
  if (!space) {
    co_return http::TextError(beast_http::status::service_unavailable,
                              "too many builds being prepared; try again later");
  }
  if (!*space) {
    LogWarning("build refused: less than MinFreeDisk free in DataDir");
    co_return http::TextError(beast_http::status::insufficient_storage,
                              "not enough free disk space");
  }
  co_return std::nullopt;
}

http::Handler TriggerHandler(Service& service) {
  return [&service](Request req) { return HandleTrigger(service, std::move(req)); };
}

boost::asio::awaitable<Reply> HandleTrigger(Service& service, Request req) {
  // Behind TokenMiddleware, a request with neither branch nor token has already been answered 401,
  // so this 400 reaches callers who sent the token.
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
  std::optional<Pin> pin;
  if (std::optional<std::string> commit = req.Query("commit")) {
    LogInfo("at commit " + LogEscape(*commit));
    pin = Pin{std::move(*commit), std::nullopt, std::nullopt};
  }
  if (auto refused = co_await RefusedForSpace(service)) co_return std::move(*refused);
  // Taken before `pin` is moved into Start, so that the choice of Location below does not rest on
  // a moved-from object.
  const bool pinned = pin.has_value();
  const Builds::Started started = co_await service.builds.Start(*branch, requester, std::move(pin));
  if (auto refused = RefusedStart(started)) co_return std::move(*refused);
  // The build of a chosen commit is the one the caller will look for.
  if (pinned) co_return http::Accepted("/build/" + std::to_string(started.id), "Accepted");
  // A joined build already has its own page, so the caller is sent there: joining build 42 gives
  // "/build/42". A newly submitted build without a chosen commit leads to the index.
  if (started.outcome == Builds::Started::Outcome::Joined) {
    co_return http::Accepted("/build/" + std::to_string(started.id), "Accepted");
  }
  co_return http::Accepted("/", "Accepted");
}

}  // namespace kilnyard
