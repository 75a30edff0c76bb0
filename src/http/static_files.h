// A static file tree over HTTP: files with content types, validators, byte
// ranges and conditional requests; directories as listings, index.html or
// redirects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kilnyard::http {

// Answer `req` from the tree at `root` (empty means "."). `req.path` names the
// file relative to `root`; it is made absolute and cleaned first, so no path
// leaves `root` lexically. Symbolic links inside the tree are followed.
// Redirects carry relative locations, so they hold behind any path prefix.
Reply ServeStatic(std::string_view root, const Request& req);

// One satisfiable byte range: `length` bytes from `first`.
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};

// What a Range header asks of a representation of `size` bytes.
struct RangeRequest {
  enum class Kind {
    // Not a byte range set we act on: send the whole representation.
    Ignore,
    // Well-formed, but no range overlaps the representation: 416.
    Unsatisfiable,
    // `ranges` in the order asked for.
    Ranges,
  };
  Kind kind = Kind::Ignore;
  std::vector<ByteRange> ranges;
};

// Parse the Range header value `value` for a representation of `size` bytes.
RangeRequest ParseRange(std::string_view value, uint64_t size);

}  // namespace kilnyard::http
