// The limits a server holds its connections to: time for each step of a
// request, and how many connections it serves at once.
#pragma once

#include <chrono>
#include <cstddef>

namespace kilnyard::http {

struct ServerLimits {
  // From a request's first byte to the end of its header (and of a body, if
  // it has one).
  std::chrono::milliseconds header_timeout{30'000};
  // A connection waiting for its next request, kept-alive or new.
  std::chrono::milliseconds idle_timeout{120'000};
  // A reply whose client takes no byte for this long is dropped; a slow
  // client that keeps taking bytes is never cut.
  std::chrono::milliseconds send_stall_timeout{60'000};
  // Connections served at once; further ones wait in the kernel's backlog.
  // 0: from the descriptor limit, keeping a reserve for builds and saves.
  size_t max_connections = 0;
};

}  // namespace kilnyard::http
