/*
 * Handles the POST that stops a build, and supplies the token lookup that other POST handlers
 * share. HandleCancel checks method, id and token in that order, then awaits the cancel and turns
 * its result into a reply. CancelHandler binds the service to it.
 */
#include "web/cancel.h"

#include "http/url.h"
#include "util/digest.h"
#include "util/log.h"
#include "util/number.h"

namespace kilnyard {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using http::Reply;
using http::Request;

}  // namespace

// A token in the query wins even when empty; the body is parsed only when the query has none. With
// neither, the result is an empty string.
std::string PostedToken(const Request& req) {
  if (auto token = req.Query("token")) return *token;
  return http::QueryValue(req.message.body(), "token").value_or("");
}

asio::awaitable<Reply> HandleCancel(Service& service, Request req) {
  if (req.Method() != beast_http::verb::post) co_return http::MethodNotAllowed("POST");
  const Result<int64_t> id = ParseInt(req.path_value);
  if (!id) co_return http::TextError(beast_http::status::bad_request, "bad id");
  // Comes before the build is looked up, so a caller without the token gets the same 401 whether
  // or not the build exists.
  if (!SecretsEqual(PostedToken(req), service.config.Token)) {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  const Builds::Cancelled cancelled = co_await service.builds.Cancel(*id);
  switch (cancelled) {
    case Builds::Cancelled::Busy:
      co_return http::TextError(beast_http::status::service_unavailable,
                                "too many cancels at once; try again later");
    case Builds::Cancelled::NotFound:
      co_return http::TextError(beast_http::status::not_found, "build not found");
    case Builds::Cancelled::AlreadyFinished:
      co_return http::TextError(beast_http::status::conflict, "build already finished");
    case Builds::Cancelled::Stopping:
    case Builds::Cancelled::Dequeued:
      break;
  }
  LogInfo("build " + std::to_string(*id) + " cancelled");
  co_return http::Accepted("/build/" + std::to_string(*id), "Cancelling");
}

http::Handler CancelHandler(Service& service) {
  // The service is held by reference and must outlive the handler; the request moves into the
  // coroutine, which owns it across the await.
  return [&service](Request req) { return HandleCancel(service, std::move(req)); };
}

}  // namespace kilnyard
