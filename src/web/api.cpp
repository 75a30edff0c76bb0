#include "web/api.h"

#include <algorithm>
#include <cstdint>

#include "store/db_codec.h"
#include "util/escape.h"
#include "util/json.h"
#include "util/number.h"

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

  const BuildList all = service.log.Snapshot();
  BuildList page;
  page.reserve(std::min(count, all.size()));
  // Records stand at the position of their ID. Clamped before any
  // arithmetic: `before` may be any 64-bit value.
  size_t end =
      static_cast<size_t>(std::clamp<int64_t>(*before, 0, static_cast<int64_t>(all.size())));
  bool more = false;
  while (end-- > 0) {
    const auto& b = all[end];
    if (!b || (branch && b->Branch != *branch)) continue;
    if (page.size() == count) {
      more = true;
      break;
    }
    page.push_back(b);
  }

  std::string body;
  EncodeBuildsInto(body, page, BuildForm::ApiSummary);
  http::Reply reply = json(beast_http::status::ok, std::move(body));
  if (more) {
    std::string next = "</api/builds?before=" + std::to_string(page.back()->ID) +
                       "&limit=" + std::to_string(count);
    if (branch) {
      next += "&branch=";
      AppendQueryEscaped(next, *branch);
    }
    next += ">; rel=\"next\"";
    std::get<http::StringResponse>(reply).set(beast_http::field::link, next);
  }
  return reply;
}

http::Reply HandleApiBuild(Service& service, const http::Request& req) {
  const Result<int64_t> id = ParseInt(req.path_value);
  const std::shared_ptr<const Build> build = id ? service.log.Get(*id) : nullptr;
  if (!build) return jsonError(beast_http::status::not_found, "build not found");
  std::string body;
  EncodeBuildInto(body, *build, BuildForm::ApiFull);
  return json(beast_http::status::ok, std::move(body));
}

}  // namespace kilnyard
