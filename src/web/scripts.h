// The deployment scripts: "/install.sh", "/test.sh" and "/service-script",
// rendered without escaping from the loaded template texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/message.h"
#include "store/build.h"
#include "templating/value.h"
#include "web/service.h"

namespace kilnyard {

// What install.sh is rendered with.
struct InstallScriptData {
  std::string RepoName;
  std::string Scheme;
  std::string ServerHost;
  std::shared_ptr<const kilnyard::Build> Build;
  // Whether the server signs builds (the script then checks SHA256SUMS.sig).
  bool Signs = false;
};

// What test.sh is rendered with: InstallScriptData's fields, then the
// configured test commands.
struct TestScriptData {
  std::string RepoName;
  std::string Scheme;
  std::string ServerHost;
  std::shared_ptr<const kilnyard::Build> Build;
  std::vector<std::string> TestCommands;
};

// What the service script is rendered with.
struct ServiceScriptData {
  std::string RepoName;
};

// Fields RepoName, Scheme, ServerHost, Build, Signs.
const RecordType& RecordTypeOf(const InstallScriptData*);
// Fields RepoName, Scheme, ServerHost, Build, TestCommands.
const RecordType& RecordTypeOf(const TestScriptData*);
// Field RepoName.
const RecordType& RecordTypeOf(const ServiceScriptData*);

// "/install.sh?id=N" or "?id=main": the install template for that build. 400 "no main
// builds", "bad id:" and the parser's message, or "out of bounds id" when the
// id names no build; the request is abandoned when the template fails.
http::Reply HandleInstallScript(Service& service, const http::Request& req);

// "/test.sh?id=...": the test template, with the same choice of build and
// replies.
http::Reply HandleTestScript(Service& service, const http::Request& req);

// "/service-script": service_tpl.
http::Reply HandleServiceScript(Service& service, const http::Request& req);

}  // namespace kilnyard
