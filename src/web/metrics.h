// GET /metrics: the service's counters and gauges in the Prometheus text
// format, and the request counts the router feeds in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "http/message.h"

namespace kilnyard {

struct Service;

// Requests answered, by route pattern and status code. Safe to bump from
// every I/O thread at once.
class RequestCounts {
 public:
  // One more reply by `route` with `status`.
  void Count(std::string_view route, unsigned status);

  // route -> status -> count, at this moment.
  using Table = std::map<std::string, std::map<unsigned, uint64_t>, std::less<>>;
  Table Snapshot() const;

 private:
  mutable std::mutex m_mutex;
  // Guarded by m_mutex. A handful of routes and statuses: it stays small.
  Table m_counts;
};

// The exposition text of `service` now: builds finished since it was made,
// by outcome, and their durations; running and queued builds; the size of
// db.json; requests by route and status.
std::string RenderMetrics(const Service& service);

// GET /metrics.
http::Reply HandleMetrics(Service& service, const http::Request& req);

}  // namespace kilnyard
