#include "web/pages.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "runner/repo.h"
#include "util/log.h"
#include "util/number.h"
#include "web/template_data.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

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
  const Config& config = service.config;
  IndexPageData data;
  data.CurrTime = Now();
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
  for (int64_t id : service.builds.Queued()) queued.emplace(std::to_string(id), ++position);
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

http::Reply HandleIndex(Service& service, const http::Request& req) {
  int64_t before = INT64_MAX;
  if (const std::optional<std::string> text = req.Query("before")) {
    const Result<int64_t> parsed = ParseInt(*text);
    if (!parsed) return http::TextError(beast_http::status::bad_request, "bad before");
    before = *parsed;
  }
  const IndexPageData data = MakeIndexPageData(service, req.ServerHost(), before);
  return RenderPage(service.templates.index, Ref{&RecordTypeOf(&data).desc(), &data},
                    "bad index template");
}

http::Reply HandleBuildPage(Service& service, const http::Request& req) {
  const Result<int64_t> id = ParseInt(req.path_value);
  if (!id) return http::TextError(beast_http::status::bad_request, "bad id");
  std::shared_ptr<const Build> build = service.log.Get(*id);
  if (!build) return http::TextError(beast_http::status::not_found, "build not found");
  BuildPageData data{std::move(build)};
  const std::vector<int64_t> queued = service.builds.Queued();
  if (auto it = std::find(queued.begin(), queued.end(), *id); it != queued.end()) {
    data.QueuePosition = it - queued.begin() + 1;
  }
  return RenderPage(service.templates.build, RecordView(data), "bad build template");
}

}  // namespace kilnyard
