// What the server would send for a handler's reply, for tests that run
// handlers without sockets.
#pragma once

#include <map>
#include <string>

#include "http/message.h"

namespace kilnyard::testing {

struct SentReply {
  int status = 0;
  // Header names in lower case; the first value of each.
  std::map<std::string, std::string> headers;
  // The body: a file reply's parts are read from its descriptor.
  std::string body;
  bool abandoned = false;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

SentReply Materialize(const http::Reply& reply);

}  // namespace kilnyard::testing
