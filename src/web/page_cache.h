// Rendered pages shared by every connection: each kept as one immutable
// buffer while what it shows is unchanged, the least recently used dropped
// beyond a byte bound; and the renders in flight, so that requests for the
// same page wait for one render instead of each starting their own.
#pragma once

// Before Asio: its awaitable uses std::exchange without including it.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http/message.h"
#include "util/worker_pool.h"

namespace kilnyard {

// A page as it is sent, never changed once made.
struct CachedPage {
  std::string body;
  std::string content_type;
};

// What a page was rendered from, beyond its key: equal stamps, equal bytes.
struct PageStamp {
  // The build log's Generation, read before the log was.
  uint64_t log_generation = 0;
  // The second of the clock the page shows; 0 for a page without one.
  int64_t second = 0;
  // The queue as the page was rendered with it (or the part it shows).
  std::vector<int64_t> queued;

  bool operator==(const PageStamp&) const = default;
};

// What a render gives: a page to share, or a reply of its own (an error,
// a page whose template failed part way) that is not kept.
struct RenderOutcome {
  std::shared_ptr<const CachedPage> page;
  // Without a page: copied to each request that waited for it.
  std::variant<http::StringResponse, http::Abandon> other;
};

// An outcome that is `page`, shared.
RenderOutcome SharedOutcome(std::shared_ptr<const CachedPage> page);
// An outcome that is `reply`, not kept: a plain reply or an abandon (any
// other kind is a 500).
RenderOutcome OwnOutcome(http::Reply reply);

// The reply that sends `outcome`: 200 with the shared page, or its own reply.
http::Reply ReplyOf(const RenderOutcome& outcome);

class PageCache {
 public:
  // Keep up to `max_bytes` of pages; 0 keeps none (renders in flight are
  // still shared).
  explicit PageCache(size_t max_bytes) : m_max_bytes(max_bytes) {}
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // The page under `key` when it was rendered with `stamp`, now the most
  // recently used; null otherwise.
  std::shared_ptr<const CachedPage> Find(const std::string& key, const PageStamp& stamp);

  // Keep `page` under `key`, rendered with `stamp`, in place of what was
  // there; the least recently used pages go until the bound holds. A page
  // larger than the bound is not kept.
  void Store(const std::string& key, PageStamp stamp, std::shared_ptr<const CachedPage> page);

  // Bytes kept, keys included.
  size_t Bytes() const;

  // One render in flight.
  class Flight;

  // The render in flight for `key` and `stamp`, joined (second: false), or
  // a new one that the caller must end with Finish (second: true).
  std::pair<std::shared_ptr<Flight>, bool> Join(const std::string& key, const PageStamp& stamp);

  // End `flight` (from Join) with `outcome`: its page is stored, and every
  // request waiting for it resumes with it.
  void Finish(const std::shared_ptr<Flight>& flight, const RenderOutcome& outcome);

  // The outcome of `flight`, once it is finished; resumes on the caller's
  // executor.
  static boost::asio::awaitable<RenderOutcome> Wait(std::shared_ptr<Flight> flight);

 private:
  struct Entry {
    std::string key;
    PageStamp stamp;
    std::shared_ptr<const CachedPage> page;
    size_t bytes = 0;
  };
  void storeLocked(const std::string& key, PageStamp stamp, std::shared_ptr<const CachedPage> page);
  void eraseLocked(std::list<Entry>::iterator it);

  const size_t m_max_bytes;
  mutable std::mutex m_mutex;
  // Most recently used first.
  std::list<Entry> m_lru;                                               // guarded by m_mutex
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;  // guarded by m_mutex
  std::unordered_map<std::string, std::shared_ptr<Flight>> m_flights;   // guarded by m_mutex
  size_t m_bytes = 0;                                                   // guarded by m_mutex
};

// The reply for the page under `key` as `stamp` says it is now: from
// `cache` when it holds it (at once, on the calling thread), else rendered
// by `render` on `pool` (or awaited from the render in flight for it). 503
// when the pool has no room. Without a cache, rendered and not kept.
boost::asio::awaitable<http::Reply> ServeCached(PageCache* cache, WorkerPool* pool, std::string key,
                                                PageStamp stamp,
                                                std::function<RenderOutcome()> render);

}  // namespace kilnyard
