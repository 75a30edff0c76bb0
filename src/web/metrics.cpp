/*
 * Turns the build log and the request counters into the Prometheus text for /metrics. Build
 * figures are worked out afresh from the log's records on each call, while request figures are
 * kept running: Count adds to a table owned by the calling thread, and Snapshot sums those tables.
 * RenderMetrics writes both, family by family, with the header ahead of its samples. A shard's
 * mutex may be taken while m_mutex is held, but not the other way round.
 */
#include "web/metrics.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <charconv>

#include "store/build.h"
#include "web/service.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

// Upper bounds, in seconds, of the build duration buckets; +Inf follows.
constexpr std::array<double, 11> k_duration_buckets = {1,   5,   10,   30,   60,  120,
                                                       300, 600, 1200, 1800, 3600};

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 5.0 becomes "5" and 0.5 stays "0.5".
void appendNumber(std::string& out, double value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, size_t(end - buf));
}

// The largest uint64_t has 20 digits, so the buffer holds any value.
void appendNumber(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, size_t(end - buf));
}

// A label value: backslash, double quote and newline escaped.
void appendLabelValue(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// The help text is written without escaping, so it must hold no newline or backslash.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

struct BuildFigures {
  uint64_t success = 0;
  uint64_t failure = 0;
  uint64_t running = 0;
  uint64_t queued = 0;
  // Cumulative per bucket is worked out when written.
  std::array<uint64_t, k_duration_buckets.size() + 1> in_bucket{};
  double duration_sum = 0;
};

// Running and queued builds are counted before the StoppedAt test, which skips them as they have
// not stopped. Null entries are passed over.
BuildFigures countBuilds(const BuildList& builds, TimePoint since) {
  BuildFigures f;
  for (const auto& b : builds) {
    if (!b) continue;
    const BuildStatus status = StatusOf(*b);
    if (status == BuildStatus::Running) ++f.running;
    if (status == BuildStatus::Queued) ++f.queued;
    // Records are never changed once stopped, so this count only grows.
    if (!b->StoppedAt || *b->StoppedAt < since) continue;
    // A stopped build with any status other than Success counts as a failure.
    ++(status == BuildStatus::Success ? f.success : f.failure);
    // A stopped build without a duration counts as 0 seconds, and so lands in the first bucket.
    const double seconds = std::chrono::duration<double>(b->Duration.value_or(Nanos{0})).count();
    f.duration_sum += seconds;
    // Bounds are inclusive, as "le" demands: 10 s stops at index 2 (bound 10), 45 s at index 4
    // (bound 60), and 4000 s passes all eleven bounds and lands in index 11, the +Inf slot.
    size_t bucket = 0;
    while (bucket < k_duration_buckets.size() && seconds > k_duration_buckets[bucket]) ++bucket;
    ++f.in_bucket[bucket];
  }
  return f;
}

}  // namespace

RequestCounts::RequestCounts()
    : m_id([] {
        // Only uniqueness matters here, not the order against other memory, so relaxed is enough.
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
      }()) {}

// Finds the calling thread's table, taking m_mutex only on the thread's first count for this
// object. Entries in the thread's list may outlast the object they point into; as ids are not
// reused, such an entry is not matched again and its pointer stays untouched.
RequestCounts::Shard& RequestCounts::shard() {
  // The shards this thread counts in, by the id of their owner. Threads
  // serve one or two servers in their life, so the list stays short.
  thread_local std::vector<std::pair<uint64_t, Shard*>> mine;
  for (const auto& [id, shard] : mine) {
    if (id == m_id) return *shard;
  }
  std::lock_guard lock(m_mutex);
  // Held by unique_ptr, so the address kept in the thread's list stays valid when m_shards grows.
  // The shard belongs to this object, so its counts remain after the thread ends.
  Shard* made = m_shards.emplace_back(std::make_unique<Shard>()).get();
  mine.emplace_back(m_id, made);
  return *made;
}

void RequestCounts::Count(std::string_view route, unsigned status) {
  Shard& s = shard();
  std::lock_guard lock(s.mutex);
  // The table's transparent comparison looks up the string_view directly; a string is built only
  // the first time this thread meets the route.
  auto it = s.counts.find(route);
  if (it == s.counts.end()) it = s.counts.emplace(std::string(route), Table::mapped_type{}).first;
  ++it->second[status];
}

// Shards are locked one after another, so counts made during the walk may or may not be included.
RequestCounts::Table RequestCounts::Snapshot() const {
  Table total;
  std::lock_guard lock(m_mutex);
  for (const auto& shard : m_shards) {
    std::lock_guard shard_lock(shard->mutex);
    for (const auto& [route, by_status] : shard->counts) {
      auto& into = total[route];
      for (const auto& [status, count] : by_status) into[status] += count;
    }
  }
  return total;
}

std::string RenderMetrics(const Service& service) {
  // Only the builds the figures are about: those waiting or running, and
  // those stopped since the start.
  BuildList counted = service.log.Unfinished();
  BuildList stopped = service.log.StoppedSince(service.started_at);
  counted.insert(counted.end(), stopped.begin(), stopped.end());
  const BuildFigures f = countBuilds(counted, service.started_at);
  std::string out;
  out.reserve(4096);

  appendHeader(out, "kilnyard_builds_total", "counter",
               "Builds finished since the server started, by outcome.");
  out.append("kilnyard_builds_total{status=\"success\"} ");
  appendNumber(out, f.success);
  out.append("\nkilnyard_builds_total{status=\"failure\"} ");
  appendNumber(out, f.failure);
  out.push_back('\n');

  appendHeader(out, "kilnyard_builds_running", "gauge", "Builds running now.");
  out.append("kilnyard_builds_running ");
  appendNumber(out, f.running);
  out.push_back('\n');
  appendHeader(out, "kilnyard_builds_queued", "gauge", "Builds waiting for their turn to run.");
  out.append("kilnyard_builds_queued ");
  appendNumber(out, f.queued);
  out.push_back('\n');

  appendHeader(out, "kilnyard_build_duration_seconds", "histogram",
               "Run time of the builds finished since the server started.");
  // Prometheus buckets include all shorter ones: in_bucket values 2, 0, 1 are written as 2, 2, 3.
  // The loop runs one step past the last bound to write +Inf.
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= k_duration_buckets.size(); ++i) {
    cumulative += f.in_bucket[i];
    out.append("kilnyard_build_duration_seconds_bucket{le=\"");
    if (i < k_duration_buckets.size()) {
      appendNumber(out, k_duration_buckets[i]);
    } else {
      out.append("+Inf");
    }
    out.append("\"} ");
    appendNumber(out, cumulative);
    out.push_back('\n');
  }
  out.append("kilnyard_build_duration_seconds_sum ");
  appendNumber(out, f.duration_sum);
  out.append("\nkilnyard_build_duration_seconds_count ");
  // After the loop this equals the +Inf bucket, as the format requires of a histogram's count.
  appendNumber(out, cumulative);
  out.push_back('\n');

  // A db.json that cannot be examined has no size to report.
  struct stat st {};
  if (::stat(service.log.DatabasePath().c_str(), &st) == 0) {
    appendHeader(out, "kilnyard_db_bytes", "gauge", "Size of the build database db.json.");
    out.append("kilnyard_db_bytes ");
    appendNumber(out, static_cast<uint64_t>(st.st_size));
    out.push_back('\n');
  }

  appendHeader(out, "kilnyard_http_requests_total", "counter",
               "HTTP requests answered, by route pattern (empty: none matched) and status code "
               "(0: abandoned).");
  // Snapshot returns a copy, so no counter lock is held while the text is written.
  for (const auto& [route, by_status] : service.requests.Snapshot()) {
    for (const auto& [status, count] : by_status) {
      out.append("kilnyard_http_requests_total{route=");
      appendLabelValue(out, route);
      out.append(",code=\"");
      // The widening is needed: a plain unsigned converts equally well to double and uint64_t,
      // which makes the call ambiguous.
      appendNumber(out, uint64_t{status});
      out.append("\"} ");
      appendNumber(out, count);
      out.push_back('\n');
    }
  }
  return out;
}

http::Reply HandleMetrics(Service& service, const http::Request&) {
  http::StringResponse res{beast_http::status::ok, 11};
  res.set(beast_http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.set(beast_http::field::cache_control, "no-cache");
  res.body() = RenderMetrics(service);
  return res;
}

}  // namespace kilnyard
