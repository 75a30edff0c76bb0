// The index page ("/") and the build page ("/build/{id}"), rendered from the
// built-in page templates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "store/build.h"
#include "templating/template.h"
#include "templating/value.h"
#include "util/time.h"
#include "web/page_cache.h"
#include "web/service.h"

namespace kilnyard {

// What the index page is rendered with.
struct IndexPageData {
  TimePoint CurrTime{};
  std::string ServerHost;
  std::string Repo;
  std::string URL;
  // The program's version, for the footer.
  std::string Version;
  // A page of the log's records (the newest IndexPageSize below the ID
  // asked for), shared with it, newest CreatedAt first.
  std::vector<std::shared_ptr<const Build>> Log;
  // The oldest ID on the page when older builds exist, for the link to
  // them; 0 when there are none.
  int64_t Older = 0;
  // The waiting builds' places in the queue (1 is next), by ID as text.
  Value Queued = Value(ValueMap{});
};

// Fields CurrTime, ServerHost, Repo, URL, Version, Log, Older, Queued.
const RecordType& RecordTypeOf(const IndexPageData*);

// What the build page is rendered with: the build, and its place in the
// queue while it waits.
struct BuildPageData {
  std::shared_ptr<const Build> build;
  // 1 is next; 0 when the build does not wait.
  int64_t QueuePosition = 0;
};

// The members of the Build, and QueuePosition.
const RecordType& RecordTypeOf(const BuildPageData*);

// The index page data of `service` for a request with Host `server_host`:
// the page of the log below ID `before`, sorted.
IndexPageData MakeIndexPageData(const Service& service, std::string server_host,
                                int64_t before = INT64_MAX);
// The same at `now`, with the queue `queued` (IDs, next first).
IndexPageData MakeIndexPageData(const Service& service, std::string server_host, int64_t before,
                                TimePoint now, const std::vector<int64_t>& queued);

// The clock the index shows.
using PageClock = std::function<TimePoint()>;

// "/" as HandleIndex answers it, from the service's page cache: rendered
// again (on a worker, never on the I/O thread) only when the log, the queue,
// the request's Host or the second of `clock` shown in "Current time" moved
// on; concurrent requests for one page share one render.
http::Handler IndexHandler(Service& service, PageClock clock = Now);

// "/build/{id}" as HandleBuildPage answers it, from the page cache likewise:
// rendered again only when the log or the build's place in the queue changed.
http::Handler BuildPageHandler(Service& service);

// "/" and every path no other route takes; "?before=ID" pages back, 400
// "bad before" when it is no integer.
http::Reply HandleIndex(Service& service, const http::Request& req);

// "/build/{id}": 400 "bad id" when the id is no integer, 404 "build not found"
// when it names no record.
http::Reply HandleBuildPage(Service& service, const http::Request& req);

// The reply for a page: `tpl` executed in HTML mode with `data`. A template
// that did not parse abandons the request with `bad_template` and the parse
// error; one that fails part way is logged, and what it wrote goes out.
http::Reply RenderPage(const Result<Template>& tpl, const Value& data,
                       std::string_view bad_template);
// The same for an object read in place, which must outlive the call.
http::Reply RenderPage(const Result<Template>& tpl, Ref data, std::string_view bad_template);

// RenderPage's work as a page to keep: a page rendered in full is shared;
// anything else is the reply RenderPage gives.
RenderOutcome RenderShared(const Result<Template>& tpl, Ref data, std::string_view bad_template);

}  // namespace kilnyard
