// The service's route table driven without sockets, and build records made to
// order, for tests of the pages and scripts.
#pragma once

#include <memory>
#include <string>

#include "http/router.h"
#include "store/build.h"
#include "support/replies.h"

namespace kilnyard::testing {

class RouteClient {
 public:
  // Registers the service's routes; the artifact route reads DataDir now.
  RouteClient();

  // One request through the whole request path (host check, router, handler).
  SentReply Send(http::beast_http::verb method, const std::string& target,
                 const std::string& host = "ci.example:8443") const;
  SentReply Get(const std::string& target, const std::string& host = "ci.example:8443") const {
    return Send(http::beast_http::verb::get, target, host);
  }

 private:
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
