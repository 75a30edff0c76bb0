#include "web/scripts.h"

#include <mutex>
#include <string_view>

#include "cli/config.h"
#include "cli/scripts.h"
#include "store/build_log.h"
#include "web/records.h"
#include "templating/template.h"
#include "util/number.h"
#include "web/templates.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

// The build that the "id" query parameter names ("main": the newest build of
// main, whatever its state), copied under the build-log lock; or the 400 reply.
Result<std::shared_ptr<const Build>> chooseBuild(const http::Request& req) {
  const std::string id_str = req.Query("id").value_or("");
  std::lock_guard lock(build_log.Mutex);
  const auto& builds = build_log.Builds;
  int64_t id = 0;
  if (id_str == "main") {
    auto latest = build_log.Latest("main");
    if (!latest) return Error{"no main builds"};
    id = (*latest)->ID;
  } else {
    Result<int64_t> parsed = ParseInt(id_str);
    if (!parsed) return Error{"bad id:" + parsed.error()};
    id = *parsed;
  }
  if (id < 0 || static_cast<uint64_t>(id) >= builds.size() || !builds[id]) {
    return Error{"out of bounds id"};
  }
  return std::make_shared<const Build>(*builds[id]);
}

// Parsed on every request, from the text loaded at start-up. The whole script
// is rendered before anything is sent: a client piping it into sh must never
// run half of it, so any failure drops the connection instead.
http::Reply renderScript(std::string name, std::string_view text, const Value& data) {
  Result<Template> tpl = ParseTemplate(std::move(name), text);
  if (!tpl) return http::Abandon{tpl.error()};
  std::string out;
  if (Status done = tpl->Execute(out, data, Escape::None); !done) {
    return http::Abandon{done.error()};
  }
  return http::Ok(std::move(out));
}

}  // namespace

const RecordType& RecordTypeOf(const InstallScriptData*) {
  static const auto type = RecordTypeFor<InstallScriptData>("InstallScriptData")
                               .Field("RepoName", &InstallScriptData::RepoName)
                               .Field("Scheme", &InstallScriptData::Scheme)
                               .Field("ServerHost", &InstallScriptData::ServerHost)
                               .Field("Build", &InstallScriptData::Build);
  return type;
}

const RecordType& RecordTypeOf(const TestScriptData*) {
  static const auto type = RecordTypeFor<TestScriptData>("TestScriptData")
                               .Field("RepoName", &TestScriptData::RepoName)
                               .Field("Scheme", &TestScriptData::Scheme)
                               .Field("ServerHost", &TestScriptData::ServerHost)
                               .Field("Build", &TestScriptData::Build)
                               .Field("TestCommands", &TestScriptData::TestCommands);
  return type;
}

const RecordType& RecordTypeOf(const ServiceScriptData*) {
  static const auto type = RecordTypeFor<ServiceScriptData>("ServiceScriptData")
                               .Field("RepoName", &ServiceScriptData::RepoName);
  return type;
}

http::Reply HandleInstallScript(const http::Request& req) {
  auto build = chooseBuild(req);
  if (!build) return http::TextError(beast_http::status::bad_request, build.error());
  const InstallScriptData data{GlobalConfig().RepoName, req.Scheme(), req.ServerHost(),
                               std::move(*build)};
  return renderScript("install.sh", install_tpl, RecordView(data));
}

http::Reply HandleTestScript(const http::Request& req) {
  auto build = chooseBuild(req);
  if (!build) return http::TextError(beast_http::status::bad_request, build.error());
  const Config& config = GlobalConfig();
  const TestScriptData data{config.RepoName, req.Scheme(), req.ServerHost(), std::move(*build),
                            config.TestCommands};
  return renderScript("test.sh", test_tpl, RecordView(data));
}

http::Reply HandleServiceScript(const http::Request&) {
  const ServiceScriptData data{GlobalConfig().RepoName};
  return renderScript("service", service_tpl, RecordView(data));
}

}  // namespace kilnyard
