// The service's route table driven without sockets, and build records made to
// order, for tests of the pages and scripts.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/router.h"
#include "store/build.h"
#include "support/replies.h"
#include "web/service.h"

namespace kilnyard::testing {

// A service of its own over `config` (whose DataDir must exist; db.json is
// created there), with the built-in script templates unless given others,
// and its route table.
class RouteClient {
 public:
  explicit RouteClient(const Config& config, std::optional<ScriptTemplates> scripts = {});

  Service& service() { return *m_service; }

  // Append a copy of `build` to the log as the trigger does: its ID becomes
  // its position, and db.json is saved.
  void Add(const Build& build);

  // One request through the whole request path (host check, router, handler).
  SentReply Send(http::beast_http::verb method, const std::string& target,
                 const std::string& host = "ci.example:8443") const;
  SentReply Get(const std::string& target, const std::string& host = "ci.example:8443") const {
    return Send(http::beast_http::verb::get, target, host);
  }
  // `message` as it is, headers and body, through the whole request path,
  // from the client address `peer`.
  SentReply Send(http::beast_http::request<http::beast_http::string_body> message,
                 const std::string& peer = {}) const;

  // Whether every build in the log has ended and had its work directory
  // removed within `timeout`: builds run on threads of their own, and a test
  // lets them end before its directory goes.
  bool WaitForBuilds(std::chrono::milliseconds timeout) const;

 private:
  // Outlives the service: a worker that finished a request's blocking part
  // may still be returning from its post here when the reply is in.
  mutable boost::asio::io_context m_io;
  std::unique_ptr<Service> m_service;
  http::Router m_router;
};

enum class Outcome { Running, Passed, Failed };

// A build of `branch` created at `created` (RFC 3339), with a commit whose
// hash starts with 8 hex digits made from `id`, its slug, and times that fit
// `outcome` (Failed: status code 2).
std::shared_ptr<Build> MakeBuild(int64_t id, const std::string& branch, const std::string& created,
                                 Outcome outcome);

// `html` with &amp; &lt; &gt; &#34; &#39; turned back into characters.
std::string HtmlUnescape(const std::string& html);

}  // namespace kilnyard::testing
