/*
 * Sets or clears the kept mark of a build: POST sets it, DELETE clears it. HandleKeep checks
 * method, id and token, then runs SetKept on the reply pool through keepTask, so that saving the
 * log does not block the coroutine's thread, and maps the outcome to a status.
 */
#include "web/keep.h"

#include "util/digest.h"
#include "util/log.h"
#include "util/number.h"
#include "util/offload.h"
#include "web/cancel.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

// SetKept as a task for the reply pool: it saves the log. Made outside the
// coroutine: g++ 12 miscompiles capturing lambdas in a coroutine body.
auto keepTask(Service& service, int64_t id, bool kept) {
  // `id` and `kept` are copied, but the service is a reference and must outlive the task.
  return [&service, id, kept] { return SetKept(service.log, id, kept); };
}

}  // namespace

boost::asio::awaitable<http::Reply> HandleKeep(Service& service, http::Request req) {
  const beast_http::verb method = req.Method();
  if (method != beast_http::verb::post && method != beast_http::verb::delete_) {
    co_return http::MethodNotAllowed("POST, DELETE");
  }
  const Result<int64_t> id = ParseInt(req.path_value);
  if (!id) co_return http::TextError(beast_http::status::bad_request, "bad id");
  if (!SecretsEqual(PostedToken(req), service.config.Token)) {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  const bool kept = method == beast_http::verb::post;
  const std::optional<KeepOutcome> outcome =
      co_await RunBlocking(service.reply_work, keepTask(service, *id, kept));
  // Empty when the pool gave no outcome at all, unlike NotSaved below, which SetKept itself
  // reports.
  if (!outcome) {
    co_return http::TextError(beast_http::status::service_unavailable,
                              "too busy to save; try again later");
  }
  switch (*outcome) {
    case KeepOutcome::NotFound:
      co_return http::TextError(beast_http::status::not_found, "build not found");
    case KeepOutcome::Expired:
      co_return http::TextError(beast_http::status::conflict, "artifacts already expired");
    case KeepOutcome::NotSaved:
      co_return http::TextError(beast_http::status::internal_server_error,
                                "unable to save build log");
    // Only this outcome reaches the log line and the 200 reply.
    case KeepOutcome::Done:
      break;
  }
  LogInfo("build " + std::to_string(*id) + (kept ? " kept" : " no longer kept"));
  co_return http::TextError(beast_http::status::ok, kept ? "kept" : "not kept");
}

http::Handler KeepHandler(Service& service) {
  // Plain lambda rather than a coroutine: the request moves into HandleKeep's own frame, so
  // nothing awaited depends on this closure.
  return [&service](http::Request req) { return HandleKeep(service, std::move(req)); };
}

}  // namespace kilnyard
