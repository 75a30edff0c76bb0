#include "web/api.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "store/db_codec.h"
#include "util/escape.h"
#include "util/json.h"
#include "util/number.h"
#include "util/offload.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

http::Reply json(beast_http::status status, std::string body) {
  http::StringResponse res{status, 11};
  res.set(beast_http::field::content_type, "application/json");
  res.set("X-Content-Type-Options", "nosniff");
  body.push_back('\n');
  res.body() = std::move(body);
  return res;
}

http::Reply jsonError(beast_http::status status, std::string_view message) {
  std::string body = "{\"error\": ";
  AppendJsonString(body, message);
  body.push_back('}');
  return json(status, std::move(body));
}

// About how much of a reply one piece carries: a slow client holds one piece
// (and the socket's buffers), however long the reply.
constexpr size_t k_piece = size_t{32} * 1024;

// The next piece of `encoder`'s text, made on a worker. A plain function, not
// a lambda in the coroutine: g++ 12 miscompiles those.
auto encodeTask(const std::shared_ptr<BuildsEncoder>& encoder) {
  return [encoder]() {
    auto piece = std::make_shared<std::string>();
    piece->reserve(k_piece + k_piece / 4);
    encoder->Next(*piece, k_piece);
    if (encoder->Done()) piece->push_back('\n');
    return std::shared_ptr<const std::string>(std::move(piece));
  };
}

// Records encoded while they are sent, a piece at a time on the reply
// workers, each piece sent before the next is made: the whole reply never
// sits in memory, and no I/O thread encodes.
class EncodedBody final : public http::BodyStream {
 public:
  EncodedBody(WorkerPool& pool, std::shared_ptr<BuildsEncoder> encoder)
      : m_pool(pool), m_encoder(std::move(encoder)) {}

  boost::asio::awaitable<Next> Read() override {
    std::optional<std::shared_ptr<const std::string>> piece =
        co_await RunBlocking(m_pool, encodeTask(m_encoder));
    // No worker free to make it: the reply is cut off rather than waiting
    // without bound.
    if (!piece) co_return Next{State::Failed, {}};
    Next next;
    next.state = m_encoder->Done() ? State::End : State::More;
    const std::string& text = **piece;
    next.pieces.push_back({*piece, text});
    co_return next;
  }

 private:
  WorkerPool& m_pool;
  std::shared_ptr<BuildsEncoder> m_encoder;
};

http::StreamReply jsonStream(WorkerPool& pool, std::shared_ptr<BuildsEncoder> encoder) {
  http::StreamReply reply;
  reply.header.version(11);
  reply.header.result(beast_http::status::ok);
  reply.header.set(beast_http::field::content_type, "application/json");
  reply.header.set("X-Content-Type-Options", "nosniff");
  reply.body = std::make_shared<EncodedBody>(pool, std::move(encoder));
  return reply;
}

// The integer query parameter `key`; `fallback` when absent.
Result<int64_t> intParam(const http::Request& req, std::string_view key, int64_t fallback) {
  const std::optional<std::string> text = req.Query(key);
  if (!text) return fallback;
  return ParseInt(*text);
}

}  // namespace

http::Reply HandleApiBuilds(Service& service, const http::Request& req) {
  const Result<int64_t> limit = intParam(req, "limit", k_api_default_limit);
  if (!limit || *limit < 1) {
    return jsonError(beast_http::status::bad_request, "limit must be a positive integer");
  }
  const Result<int64_t> before = intParam(req, "before", INT64_MAX);
  if (!before) return jsonError(beast_http::status::bad_request, "before must be an integer");
  const std::optional<std::string> branch = req.Query("branch");
  const size_t count = static_cast<size_t>(std::min(*limit, k_api_max_limit));

  // One more than asked for tells whether a next page exists.
  BuildList page = service.log.Page(*before, count + 1, branch);
  const bool more = page.size() > count;
  if (more) page.pop_back();

  const int64_t last = page.empty() ? 0 : page.back()->ID;
  http::StreamReply reply = jsonStream(
      service.reply_work, std::make_shared<BuildsEncoder>(std::move(page), BuildForm::ApiSummary));
  if (more) {
    std::string next =
        "</api/builds?before=" + std::to_string(last) + "&limit=" + std::to_string(count);
    if (branch) {
      next += "&branch=";
      AppendQueryEscaped(next, *branch);
    }
    next += ">; rel=\"next\"";
    reply.header.set(beast_http::field::link, next);
  }
  return reply;
}

http::Reply HandleApiBuild(Service& service, const http::Request& req) {
  const Result<int64_t> id = ParseInt(req.path_value);
  const std::shared_ptr<const Build> build = id ? service.log.Get(*id) : nullptr;
  if (!build) return jsonError(beast_http::status::not_found, "build not found");
  return jsonStream(service.reply_work, std::make_shared<BuildsEncoder>(build, BuildForm::ApiFull));
}

}  // namespace kilnyard
