/*
 * Starts a new run of an existing build on an authorised POST. Method, id and token are checked
 * before anything is logged or awaited, then space, then the start itself. The first refusal
 * becomes the reply.
 */
#include "web/rebuild.h"

#include "util/digest.h"
#include "util/log.h"
#include "util/number.h"
#include "web/cancel.h"
#include "web/trigger.h"

namespace kilnyard {

namespace beast_http = boost::beast::http;

boost::asio::awaitable<http::Reply> HandleRepeat(Service& service, Builds::Repeat how,
                                                 http::Request req) {
  if (req.Method() != beast_http::verb::post) co_return http::MethodNotAllowed("POST");
  const Result<int64_t> id = ParseInt(req.path_value);
  if (!id) co_return http::TextError(beast_http::status::bad_request, "bad id");
  if (!SecretsEqual(PostedToken(req), service.config.Token)) {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  const char* what = how == Builds::Repeat::Rebuild ? "rebuild" : "reproduction";
  LogInfo(std::string(what) + " of build " + std::to_string(*id) + " called");
  if (auto refused = co_await RefusedForSpace(service)) co_return std::move(*refused);
  const Builds::Started started = co_await service.builds.Again(*id, how);
  if (auto refused = RefusedStart(started)) co_return std::move(*refused);
  // The new build's id, not the repeated one's: if repeating 7 starts 12, the reply points to
  // /build/12.
  co_return http::Accepted("/build/" + std::to_string(started.id), "Accepted");
}

http::Handler RepeatHandler(Service& service, Builds::Repeat how) {
  // The request moves into the coroutine's own frame and so outlives this call; `service` is only
  // referenced and must outlive the handler.
  return [&service, how](http::Request req) { return HandleRepeat(service, how, std::move(req)); };
}

}  // namespace kilnyard
