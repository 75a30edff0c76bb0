// GET /metrics: the service's counters and gauges in the Prometheus text
// format, and the request counts the router feeds in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kilnyard {

struct Service;

// Requests answered, by route pattern and status code. Safe to bump from
// every I/O thread at once: each thread counts in a table of its own, under
// a lock that only a snapshot ever contends for, and a snapshot adds them up.
class RequestCounts {
 public:
  RequestCounts();
  RequestCounts(const RequestCounts&) = delete;
  RequestCounts& operator=(const RequestCounts&) = delete;

  // One more reply by `route` with `status`.
  void Count(std::string_view route, unsigned status);

  // route -> status -> count, at this moment.
  using Table = std::map<std::string, std::map<unsigned, uint64_t>, std::less<>>;
  Table Snapshot() const;

 private:
  struct Shard {
    std::mutex mutex;
    Table counts;  // guarded by mutex; a handful of routes and statuses
  };
  Shard& shard();

  const uint64_t m_id;  // tells this object from one made later at its address
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Shard>> m_shards;  // guarded by m_mutex
};

// The exposition text of `service` now: builds finished since it was made,
// by outcome, and their durations; running and queued builds; the size of
// db.json; requests by route and status.
std::string RenderMetrics(const Service& service);

// GET /metrics.
http::Reply HandleMetrics(Service& service, const http::Request& req);

}  // namespace kilnyard
