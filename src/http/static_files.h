// A static file tree over HTTP: files with content types, validators, byte
// ranges and conditional requests; directories as listings, index.html or
// redirects.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kilnyard::http {

// The descriptor of a tree's root directory, opened on first use and kept
// for every request after, so that a request resolves its file beneath it
// without walking the root's path again. Shared by the copies of a tree.
class RootDescriptor {
 public:
  RootDescriptor() = default;
  ~RootDescriptor();
  RootDescriptor(const RootDescriptor&) = delete;
  RootDescriptor& operator=(const RootDescriptor&) = delete;

  // A descriptor of the directory at `root`, owned by this object; -1 with
  // errno set when it cannot be opened. With `again`, the path is opened
  // anew and replaces the kept descriptor when it names another directory
  // now (the root was replaced since).
  int Get(const std::string& root, bool again = false);

 private:
  struct Opened {
    std::string root;
    int fd = -1;
  };
  std::mutex m_mutex;
  std::atomic<const Opened*> m_current{nullptr};
  // Every descriptor opened, the current one last: one replaced may still be
  // in use by a request, so all are closed with this object. A root changes
  // only when the operator replaces the directory.
  std::vector<std::unique_ptr<const Opened>> m_opened;  // guarded by m_mutex
};

// A directory published as a file tree, and what in it stays private.
struct StaticTree {
  // The directory; empty means ".".
  std::string root;
  // Entries whose name starts with one of these are neither served nor listed,
  // wherever they lie in the tree.
  std::vector<std::string> hidden_prefixes;
  // Files neither served nor listed, compared by device and inode when a
  // request is answered, so that no link or other name reaches them either.
  std::vector<std::string> hidden_files;
  // The root's descriptor, for requests to share.
  std::shared_ptr<RootDescriptor> root_descriptor = std::make_shared<RootDescriptor>();
};

// Answer `req` from `tree`. `req.path` names the file relative to the root; it
// is made absolute and cleaned first, and then resolved beneath the root's
// descriptor: symbolic links are followed only while they stay inside the
// tree (relative links), anything else is 404. Redirects carry relative
// locations, so they hold behind any path prefix.
Reply ServeStatic(const StaticTree& tree, const Request& req);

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
