#include "web/scripts.h"

#include "templating/template.h"
#include "util/number.h"
#include "web/template_data.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

// The build that the "id" query parameter names ("main": the newest build of
// main, whatever its state); or the 400 reply's message.
Result<std::shared_ptr<const Build>> chooseBuild(const BuildLog& log, const http::Request& req) {
  const std::string id_str = req.Query("id").value_or("");
  if (id_str == "main") {
    auto latest = log.Latest("main");
    if (!latest) return Error{"no main builds"};
    return latest;
  }
  Result<int64_t> parsed = ParseInt(id_str);
  if (!parsed) return Error{"bad id:" + parsed.error()};
  auto build = log.Get(*parsed);
  if (!build) return Error{"out of bounds id"};
  return build;
}

// `tpl` as parsed when the service was made. The whole script is rendered
// before anything is sent: a client piping it into sh must never run half of
// it, so any failure (a parse error included) drops the connection instead.
http::Reply renderScript(const Result<Template>& tpl, const Value& data) {
  if (!tpl) return http::Abandon{tpl.error()};
  std::string out;
  if (Status done = tpl->Execute(out, data, Escape::None); !done) {
    return http::Abandon{done.error()};
  }
  return http::Ok(std::move(out));
}

// The install script of a build whose artifacts the janitor removed: said
// here rather than in the template, so that operators' own templates, which
// know nothing of it, refuse too instead of failing on a download.
http::Reply expiredScript(const Build& build) {
  return http::Ok("#!/bin/sh\necho \"build " + std::to_string(build.ID) +
                  ": its artifacts expired and were removed from the server: not installed\" >&2\n"
                  "exit 1\n");
}

}  // namespace

const RecordType& RecordTypeOf(const InstallScriptData*) {
  static const auto type = RecordTypeFor<InstallScriptData>("InstallScriptData")
                               .Field("RepoName", &InstallScriptData::RepoName)
                               .Field("Scheme", &InstallScriptData::Scheme)
                               .Field("ServerHost", &InstallScriptData::ServerHost)
                               .Field("Build", &InstallScriptData::Build)
                               .Field("Signs", &InstallScriptData::Signs);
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

http::Reply HandleInstallScript(Service& service, const http::Request& req) {
  auto build = chooseBuild(service.log, req);
  if (!build) return http::TextError(beast_http::status::bad_request, build.error());
  if ((*build)->ArtifactsExpired.value_or(false)) return expiredScript(**build);
  const bool signs = service.signing && service.signing->key;
  const InstallScriptData data{service.config.RepoName, req.Scheme(), req.ServerHost(),
                               std::move(*build), signs};
  return renderScript(service.templates.install, RecordView(data));
}

http::Reply HandleTestScript(Service& service, const http::Request& req) {
  auto build = chooseBuild(service.log, req);
  if (!build) return http::TextError(beast_http::status::bad_request, build.error());
  const Config& config = service.config;
  const TestScriptData data{config.RepoName, req.Scheme(), req.ServerHost(), std::move(*build),
                            config.TestCommands};
  return renderScript(service.templates.test, RecordView(data));
}

http::Reply HandleServiceScript(Service& service, const http::Request&) {
  const ServiceScriptData data{service.config.RepoName};
  return renderScript(service.templates.service, RecordView(data));
}

}  // namespace kilnyard
