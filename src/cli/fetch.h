// A synchronous HTTP(S) GET for commands that talk to a server (kilnyard
// verify): one request per connection, blocking, never used by the server.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kilnyard {

struct Fetched {
  unsigned status = 0;
  std::string body;
};

// The reply to GET `path` (starting with "/") from `base_url`
// ("http://host[:port][/prefix]" or "https://…", whose certificate is
// checked against the system's authorities), with `authorization` as the
// Authorization header when not empty. Redirects are not followed.
Result<Fetched> HttpGet(std::string_view base_url, std::string_view path,
                        std::string_view authorization);

}  // namespace kilnyard
