/*
 * Serves rendered pages from a bounded, least-recently-used store and lets requests for the same
 * key and stamp share one render. ServeCached tries Find, then Join: the request that opens a
 * flight renders on the pool and must call Finish, while those that join it suspend in Wait.
 * Finish stores the page, ends the flight and wakes the waiters. The cache's mutex guards the
 * store and the table of flights, each flight's own mutex guards its outcome and waiters, and the
 * two are not held together.
 */
#include "web/page_cache.h"

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "util/log.h"
#include "util/offload.h"

namespace kilnyard {
namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

// The key and stamp are const and so are read without the lock. The outcome is set once, in the
// same locked step that empties the waiters, so a late joiner finds the outcome instead of
// queueing for a wake-up that has already happened.
class PageCache::Flight {
 public:
  Flight(std::string key_, PageStamp stamp_) : key(std::move(key_)), stamp(std::move(stamp_)) {}

  const std::string key;
  const PageStamp stamp;
  std::mutex mutex;
  std::optional<RenderOutcome> outcome;                            // guarded by mutex
  std::vector<std::function<void(const RenderOutcome&)>> waiters;  // guarded by mutex
};

namespace {

// What an entry costs beyond its strings: list and map nodes, roughly.
constexpr size_t k_entry_overhead = 128;

// `render`, with anything it throws (out of memory, most likely) turned into
// a 500: it runs on a worker, which must go on.
auto guardedRender(std::function<RenderOutcome()> render) {
  return [render = std::move(render)]() -> RenderOutcome {
    try {
      return render();
    } catch (const std::exception& e) {
      LogError(std::string("page render: ") + e.what());
      // Being a reply of its own, the error reaches those waiting on this render but is not
      // stored.
      return OwnOutcome(
          http::TextError(beast_http::status::internal_server_error, "page render failed"));
    }
  };
}

http::Reply busy() {
  return http::TextError(beast_http::status::service_unavailable,
                         "too many pages being rendered; try again later");
}

}  // namespace

RenderOutcome SharedOutcome(std::shared_ptr<const CachedPage> page) {
  RenderOutcome outcome;
  outcome.page = std::move(page);
  return outcome;
}

// The page stays null, which is what makes storeLocked pass the outcome over and ReplyOf send
// `other`.
RenderOutcome OwnOutcome(http::Reply reply) {
  RenderOutcome outcome;
  if (auto* res = std::get_if<http::StringResponse>(&reply)) {
    outcome.other = std::move(*res);
  } else if (auto* abandon = std::get_if<http::Abandon>(&reply)) {
    outcome.other = std::move(*abandon);
  } else {
    outcome.other = std::get<http::StringResponse>(
        http::TextError(beast_http::status::internal_server_error, "page render failed"));
  }
  return outcome;
}

http::Reply ReplyOf(const RenderOutcome& outcome) {
  if (!outcome.page) {
    return std::visit([](const auto& other) -> http::Reply { return other; }, outcome.other);
  }
  http::SharedResponse res{beast_http::status::ok, 11};
  res.set(beast_http::field::content_type, outcome.page->content_type);
  // Aliasing: the body is the page's own string, kept alive by the page.
  res.body() = std::shared_ptr<const std::string>(outcome.page, &outcome.page->body);
  return res;
}

// An entry with another stamp counts as a miss but stays until a Store replaces it or it is
// evicted.
std::shared_ptr<const CachedPage> PageCache::Find(const std::string& key, const PageStamp& stamp) {
  std::lock_guard lock(m_mutex);
  auto it = m_index.find(key);
  if (it == m_index.end() || !(it->second->stamp == stamp)) return nullptr;
  // splice moves the node without copying it, so the iterator held in m_index stays valid.
  m_lru.splice(m_lru.begin(), m_lru, it->second);
  return it->second->page;
}

void PageCache::Store(const std::string& key, PageStamp stamp,
                      std::shared_ptr<const CachedPage> page) {
  std::lock_guard lock(m_mutex);
  storeLocked(key, std::move(stamp), std::move(page));
}

// The caller must hold m_mutex. A null page changes nothing, not even an older entry under the
// key.
void PageCache::storeLocked(const std::string& key, PageStamp stamp,
                            std::shared_ptr<const CachedPage> page) {
  if (!page) return;
  // The key counts twice, as both the list and the map hold it. A 10-byte key, 5000-byte body,
  // 24-byte content type and empty queue come to 128 + 20 + 5000 + 24 = 5172.
  const size_t bytes = k_entry_overhead + 2 * key.size() + page->body.size() +
                       page->content_type.size() + stamp.queued.size() * sizeof(int64_t);
  // The old entry goes before the size check, so a page too large to keep still displaces the one
  // it supersedes.
  if (auto it = m_index.find(key); it != m_index.end()) eraseLocked(it->second);
  if (bytes > m_max_bytes) return;
  while (m_bytes + bytes > m_max_bytes && !m_lru.empty()) eraseLocked(std::prev(m_lru.end()));
  m_lru.push_front(Entry{key, std::move(stamp), std::move(page), bytes});
  m_index.emplace(key, m_lru.begin());
  m_bytes += bytes;
}

size_t PageCache::Bytes() const {
  std::lock_guard lock(m_mutex);
  return m_bytes;
}

void PageCache::eraseLocked(std::list<Entry>::iterator it) {
  m_bytes -= it->bytes;
  // The index goes first, since the key it is looked up by lives in the list node.
  m_index.erase(it->key);
  m_lru.erase(it);
}

std::pair<std::shared_ptr<PageCache::Flight>, bool> PageCache::Join(const std::string& key,
                                                                    const PageStamp& stamp) {
  std::lock_guard lock(m_mutex);
  auto it = m_flights.find(key);
  if (it != m_flights.end() && it->second->stamp == stamp) return {it->second, false};
  // A render for another stamp goes on for those who wait on it; later
  // requests for this key join this one.
  auto flight = std::make_shared<Flight>(key, stamp);
  // A displaced flight lives on through the shared_ptrs of those rendering it or waiting for it.
  m_flights.insert_or_assign(key, flight);
  return {std::move(flight), true};
}

void PageCache::Finish(const std::shared_ptr<Flight>& flight, const RenderOutcome& outcome) {
  {
    // In one step, so that a request coming meanwhile finds the page.
    std::lock_guard lock(m_mutex);
    auto it = m_flights.find(flight->key);
    // Compares the flight itself, not just the key: a request with a newer stamp may have put its
    // own flight here, and that one must stay joinable.
    if (it != m_flights.end() && it->second == flight) m_flights.erase(it);
    storeLocked(flight->key, flight->stamp, outcome.page);
  }
  std::vector<std::function<void(const RenderOutcome&)>> waiters;
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = outcome;
    // The waiters are taken out under the lock but called after it is released, so none runs with
    // the mutex held.
    waiters.swap(flight->waiters);
  }
  for (auto& resume : waiters) resume(outcome);
}

asio::awaitable<RenderOutcome> PageCache::Wait(std::shared_ptr<Flight> flight) {
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [executor](auto handler, const std::shared_ptr<Flight>& joined) {
    using Handler = decltype(handler);
    // The handler is move-only; the waiter list holds copyable callables.
    auto shared = std::make_shared<Handler>(std::move(handler));
    // While the request waits, nothing else may be pending on its executor; the guard counts as
    // work and keeps the context from running dry.
    auto guard = std::make_shared<asio::executor_work_guard<decltype(executor)>>(
        asio::make_work_guard(executor));
    auto resume = [executor, shared, guard](const RenderOutcome& outcome) {
      // Posting moves the resumption off the thread that called Finish and onto the waiter's own
      // executor. The guard is reset only afterwards, when the posted work has taken over its
      // role.
      asio::post(executor, [shared, outcome = RenderOutcome(outcome)]() mutable {
        std::move (*shared)(std::move(outcome));
      });
      guard->reset();
    };
    // The check and the push share one lock. Otherwise Finish could run between them and leave
    // this waiter asleep for good.
    std::unique_lock lock(joined->mutex);
    if (joined->outcome) {
      const RenderOutcome outcome = *joined->outcome;
      lock.unlock();
      resume(outcome);
      return;
    }
    joined->waiters.push_back(std::move(resume));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RenderOutcome)>(
      std::move(initiate), asio::use_awaitable, std::move(flight));
}

asio::awaitable<http::Reply> ServeCached(PageCache* cache, WorkerPool* pool, std::string key,
                                         PageStamp stamp, std::function<RenderOutcome()> render) {
  if (!cache) {
    std::optional<RenderOutcome> outcome =
        co_await RunBlocking(*pool, guardedRender(std::move(render)));
    if (!outcome) co_return busy();
    co_return ReplyOf(*outcome);
  }
  if (std::shared_ptr<const CachedPage> page = cache->Find(key, stamp)) {
    co_return ReplyOf(SharedOutcome(std::move(page)));
  }
  auto joined = cache->Join(key, stamp);
  // A joiner's own `render` is not used; it gets the outcome of the flight it joined.
  if (!joined.second) co_return ReplyOf(co_await PageCache::Wait(std::move(joined.first)));
  std::optional<RenderOutcome> outcome =
      co_await RunBlocking(*pool, guardedRender(std::move(render)));
  // With no room in the pool the flight must still be finished: the requests that joined it get
  // the 503 too, and the key is free for a new attempt.
  if (!outcome) {
    outcome = OwnOutcome(busy());
  }
  cache->Finish(joined.first, *outcome);
  co_return ReplyOf(*outcome);
}

}  // namespace kilnyard
