#include "web/pages.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "http/sniff.h"
#include "runner/repo.h"
#include "util/log.h"
#include "util/number.h"
#include "web/template_data.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

// The `before` of an index request: none is INT64_MAX; nullopt when it is
// no integer.
std::optional<int64_t> beforeOf(const http::Request& req) {
  const std::optional<std::string> text = req.Query("before");
  if (!text) return INT64_MAX;
  const Result<int64_t> parsed = ParseInt(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The place of build `id` in `queued` (1 is next); 0 when it does not wait.
int64_t queuePosition(const std::vector<int64_t>& queued, int64_t id) {
  auto it = std::find(queued.begin(), queued.end(), id);
  return it == queued.end() ? 0 : it - queued.begin() + 1;
}

// Read and render on a worker; plain functions, so that no capturing lambda
// lives in a coroutine body.
std::function<RenderOutcome()> indexRender(Service* service, std::string host, int64_t before,
                                           TimePoint now, std::vector<int64_t> queued) {
  return [service, host = std::move(host), before, now, queued = std::move(queued)] {
    const IndexPageData data = MakeIndexPageData(*service, host, before, now, queued);
    return RenderShared(service->templates.index, Ref{&RecordTypeOf(&data).desc(), &data},
                        "bad index template");
  };
}

std::function<RenderOutcome()> buildPageRender(Service* service, int64_t id, int64_t position) {
  return [service, id, position]() -> RenderOutcome {
    std::shared_ptr<const Build> build = service->log.Get(id);
    if (!build) {
      return OwnOutcome(http::TextError(beast_http::status::not_found, "build not found"));
    }
    BuildPageData data{std::move(build), position};
    const Value view = RecordView(data);
    return RenderShared(service->templates.build, RefTo(view), "bad build template");
  };
}

// A page shows the log as it was at the generation read before the log
// itself, the queue as read here, and the second of `now`: what changes
// none of them serves the same bytes.
boost::asio::awaitable<http::Reply> serveIndex(Service* service, PageClock clock,
                                               http::Request req) {
  const std::optional<int64_t> before = beforeOf(req);
  if (!before) co_return http::TextError(beast_http::status::bad_request, "bad before");
  // While the log changes, the page is rendered and not kept.
  const std::optional<uint64_t> generation = service->log.Generation();
  PageStamp stamp;
  stamp.log_generation = generation.value_or(0);
  const TimePoint now = clock();
  stamp.second = now.UnixSeconds();
  stamp.queued = service->builds.Queued();
  std::string host = req.ServerHost();
  // Host last: it is the client's text, and may hold any byte.
  std::string key = "index " + std::to_string(*before) + " " + host;
  co_return co_await ServeCached(generation ? &service->pages : nullptr, &service->reply_work,
                                 std::move(key), stamp,
                                 indexRender(service, std::move(host), *before, now, stamp.queued));
}

boost::asio::awaitable<http::Reply> serveBuildPage(Service* service, http::Request req) {
  const Result<int64_t> id = ParseInt(req.path_value);
  if (!id) co_return http::TextError(beast_http::status::bad_request, "bad id");
  const std::optional<uint64_t> generation = service->log.Generation();
  PageStamp stamp;
  stamp.log_generation = generation.value_or(0);
  const int64_t position = queuePosition(service->builds.Queued(), *id);
  stamp.queued = {position};
  std::string key = "build " + std::to_string(*id);
  co_return co_await ServeCached(generation ? &service->pages : nullptr, &service->reply_work,
                                 std::move(key), std::move(stamp),
                                 buildPageRender(service, *id, position));
}

}  // namespace

const RecordType& RecordTypeOf(const IndexPageData*) {
  static const auto type = RecordTypeFor<IndexPageData>("IndexPageData")
                               .Field("CurrTime", &IndexPageData::CurrTime)
                               .Field("ServerHost", &IndexPageData::ServerHost)
                               .Field("Repo", &IndexPageData::Repo)
                               .Field("URL", &IndexPageData::URL)
                               .Field("Version", &IndexPageData::Version)
                               .Field("Log", &IndexPageData::Log)
                               .Field("Older", &IndexPageData::Older)
                               .Field("Queued", &IndexPageData::Queued);
  return type;
}

const RecordType& RecordTypeOf(const BuildPageData*) {
  static const auto type =
      WithBuildMembers(RecordTypeFor<BuildPageData>("BuildPageData"),
                       [](const BuildPageData& d) -> const Build& { return *d.build; })
          .Field("QueuePosition", &BuildPageData::QueuePosition);
  return type;
}

IndexPageData MakeIndexPageData(const Service& service, std::string server_host, int64_t before) {
  return MakeIndexPageData(service, std::move(server_host), before, Now(), service.builds.Queued());
}

IndexPageData MakeIndexPageData(const Service& service, std::string server_host, int64_t before,
                                TimePoint now, const std::vector<int64_t>& queued_ids) {
  const Config& config = service.config;
  IndexPageData data;
  data.CurrTime = now;
  data.ServerHost = std::move(server_host);
  data.Repo = config.RepoName;
  // The locator may carry a password or an access token.
  data.URL = RedactLocator(config.RepoLocator);
  data.Version = service.version;
  // Records never change once in the log: sharing them is enough. One more
  // than the page holds tells whether older ones exist.
  const size_t page = config.IndexPageSize > 0 ? static_cast<size_t>(config.IndexPageSize)
                                               : std::numeric_limits<size_t>::max() - 1;
  data.Log = service.log.Page(before, page + 1);
  if (data.Log.size() > page) {
    data.Log.pop_back();
    data.Older = data.Log.back()->ID;
  }
  // Newest first; equal times (the clock's resolution) put the later ID first.
  std::sort(data.Log.begin(), data.Log.end(), [](const auto& a, const auto& b) {
    if (a->CreatedAt != b->CreatedAt) return a->CreatedAt > b->CreatedAt;
    return a->ID > b->ID;
  });
  ValueMap queued;
  int64_t position = 0;
  for (int64_t id : queued_ids) queued.emplace(std::to_string(id), ++position);
  data.Queued = Value(std::move(queued));
  return data;
}

http::Reply RenderPage(const Result<Template>& tpl, const Value& data,
                       std::string_view bad_template) {
  return RenderPage(tpl, RefTo(data), bad_template);
}

http::Reply RenderPage(const Result<Template>& tpl, Ref data, std::string_view bad_template) {
  if (!tpl) return http::Abandon{std::string(bad_template) + ": " + tpl.error()};
  std::string out;
  if (Status done = tpl->ExecuteRef(out, data, Escape::Html); !done) LogError(done.error());
  return http::Ok(std::move(out));
}

RenderOutcome RenderShared(const Result<Template>& tpl, Ref data, std::string_view bad_template) {
  if (!tpl) return OwnOutcome(http::Abandon{std::string(bad_template) + ": " + tpl.error()});
  std::string out;
  if (Status done = tpl->ExecuteRef(out, data, Escape::Html); !done) {
    // Sent as RenderPage sends it, and not kept: the next request logs it too.
    LogError(done.error());
    return OwnOutcome(http::Ok(std::move(out)));
  }
  auto page = std::make_shared<CachedPage>();
  page->content_type = DetectContentType(out);
  page->body = std::move(out);
  return SharedOutcome(std::move(page));
}

http::Reply HandleIndex(Service& service, const http::Request& req) {
  const std::optional<int64_t> before = beforeOf(req);
  if (!before) return http::TextError(beast_http::status::bad_request, "bad before");
  const IndexPageData data = MakeIndexPageData(service, req.ServerHost(), *before);
  return RenderPage(service.templates.index, Ref{&RecordTypeOf(&data).desc(), &data},
                    "bad index template");
}

http::Reply HandleBuildPage(Service& service, const http::Request& req) {
  const Result<int64_t> id = ParseInt(req.path_value);
  if (!id) return http::TextError(beast_http::status::bad_request, "bad id");
  std::shared_ptr<const Build> build = service.log.Get(*id);
  if (!build) return http::TextError(beast_http::status::not_found, "build not found");
  BuildPageData data{std::move(build), queuePosition(service.builds.Queued(), *id)};
  return RenderPage(service.templates.build, RecordView(data), "bad build template");
}

http::Handler IndexHandler(Service& service, PageClock clock) {
  return [&service, clock = std::move(clock)](http::Request req) {
    return serveIndex(&service, clock, std::move(req));
  };
}

http::Handler BuildPageHandler(Service& service) {
  return [&service](http::Request req) { return serveBuildPage(&service, std::move(req)); };
}

}  // namespace kilnyard
