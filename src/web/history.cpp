#include "web/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "runner/scheduler.h"
#include "util/log.h"
#include "util/offload.h"
#include "util/worker_pool.h"
#include "web/pages.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;
using namespace std::chrono_literals;

constexpr size_t k_slowest = 10;
// Output read per build: a stop's reason is its last line, which is short.
constexpr size_t k_outcome_tail = 4096;
// Durations past this (a clock that jumped, a hand-edited record) are drawn
// at it, so that the axis arithmetic stays far from overflow.
constexpr Nanos k_longest_drawn = Nanos(int64_t{1} << 60);

// `n` / `unit` rounded half up; `n` >= 0.
int64_t roundedDiv(int64_t n, int64_t unit) { return n / unit + (n % unit >= unit - unit / 2); }

// The last line of `output`, without the line ends after it.
std::string_view lastLine(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.remove_suffix(1);
  }
  const size_t start = output.rfind('\n');
  return start == std::string_view::npos ? output : output.substr(start + 1);
}

// The colour class and the status text of an ended build. A build stopped
// early ends with the stop's reason as its last line.
std::pair<std::string, std::string> outcomeOf(const Build& build) {
  if (build.StatusCode == 0) return {"success", "success"};
  const std::string_view last = lastLine(build.Stdout);
  if (last == k_cancelled_line) return {"cancelled", "cancelled"};
  if (last == k_interrupted_line) return {"cancelled", "interrupted"};
  return {"failure", "failure"};
}

// The smallest step in this list (then doubling days) that spans `longest`
// in at most four steps.
Nanos tickStep(Nanos longest) {
  static constexpr Nanos k_steps[] = {100ms, 200ms, 500ms, 1s,    2s, 5s, 10s, 15s, 30s, 1min, 2min,
                                      5min,  10min, 15min, 30min, 1h, 2h, 3h,  6h,  12h, 24h};
  for (Nanos step : k_steps) {
    if (longest <= 4 * step) return step;
  }
  Nanos step = 48h;
  while (longest > 4 * step) step *= 2;
  return step;
}

// Y of `d` on an axis from 0 at the bottom to `top` at the top.
int64_t yOf(Nanos d, Nanos top) {
  const long double share =
      static_cast<long double>(std::min(d, top).count()) / static_cast<long double>(top.count());
  return ChartArea::k_bottom -
         std::llround(share * static_cast<long double>(ChartArea::k_bottom - ChartArea::k_top));
}

// X of `t` on an axis from `from` at the left to `to` at the right; the
// middle when they are the same instant.
int64_t xOf(TimePoint t, TimePoint from, TimePoint to) {
  if (to <= from) return (ChartArea::k_left + ChartArea::k_right) / 2;
  const long double share =
      static_cast<long double>((t - from).count()) / static_cast<long double>((to - from).count());
  return ChartArea::k_left +
         std::llround(share * static_cast<long double>(ChartArea::k_right - ChartArea::k_left));
}

// Axis, statistics and slowest builds of `branch`, whose Points hold its
// builds with everything but X and Y.
void finishBranch(HistoryBranch& branch) {
  auto& points = branch.Points;
  std::sort(points.begin(), points.end(), [](const HistoryPoint& a, const HistoryPoint& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    return a.ID < b.ID;
  });
  branch.From = points.front().StartedAt;
  branch.To = points.back().StartedAt;

  std::vector<Nanos> durations;
  durations.reserve(points.size());
  size_t successes = 0;
  for (const HistoryPoint& p : points) {
    durations.push_back(p.Duration);
    if (p.Outcome == "success") ++successes;
  }
  std::sort(durations.begin(), durations.end());
  const size_t n = durations.size();
  const Nanos median = n % 2 == 1
                           ? durations[n / 2]
                           : durations[n / 2 - 1] + (durations[n / 2] - durations[n / 2 - 1]) / 2;
  branch.Median = HumanDuration(median);
  branch.SuccessRate = std::to_string((200 * successes + n) / (2 * n)) + "%";

  const Nanos longest = std::min(durations.back(), k_longest_drawn);
  const Nanos step = tickStep(longest);
  const int64_t steps = std::max<int64_t>(1, (longest + step - 1ns) / step);
  const Nanos top = step * steps;
  for (int64_t i = 0; i <= steps; ++i) {
    branch.Ticks.push_back({yOf(step * i, top), HumanDuration(step * i)});
  }
  for (HistoryPoint& p : points) {
    p.X = xOf(p.StartedAt, branch.From, branch.To);
    p.Y = yOf(p.Duration, top);
  }

  branch.Slowest = points;
  std::sort(branch.Slowest.begin(), branch.Slowest.end(),
            [](const HistoryPoint& a, const HistoryPoint& b) {
              if (a.Duration != b.Duration) return a.Duration > b.Duration;
              return a.ID > b.ID;
            });
  if (branch.Slowest.size() > k_slowest) branch.Slowest.resize(k_slowest);
}

http::Reply renderHistory(Service& service, const std::optional<std::string>& branch) {
  try {
    // Only the window's builds, with enough output to tell a stop's reason.
    const TimePoint now = Now();
    HistoryPageData data = MakeHistoryPageData(
        service.log.StoppedSince(now - k_history_window, k_outcome_tail), now, branch);
    data.Version = service.version;
    return RenderPage(service.templates.history, Ref{&RecordTypeOf(&data).desc(), &data},
                      "bad history template");
  } catch (const std::exception& e) {
    // Out of memory, most likely: this worker must go on.
    LogError(std::string("history page: ") + e.what());
    return http::TextError(beast_http::status::internal_server_error, "history page failed");
  }
}

// A task for the worker pool; a plain function, so that no capturing lambda
// lives in a coroutine body.
auto historyTask(Service* service, std::optional<std::string> branch) {
  return [service, branch = std::move(branch)] { return renderHistory(*service, branch); };
}

boost::asio::awaitable<http::Reply> handleHistory(Service* service,
                                                  std::shared_ptr<WorkerPool> pool,
                                                  http::Request req) {
  std::optional<std::string> branch = req.Query("branch");
  if (branch && branch->empty()) branch.reset();
  std::optional<http::Reply> reply = co_await RunBlocking(*pool, historyTask(service, branch));
  if (!reply) {
    co_return http::TextError(beast_http::status::service_unavailable,
                              "too many history pages being rendered; try again later");
  }
  co_return std::move(*reply);
}

}  // namespace

const RecordType& RecordTypeOf(const HistoryPoint*) {
  static const auto type = RecordTypeFor<HistoryPoint>("HistoryPoint")
                               .Field("ID", &HistoryPoint::ID)
                               .Field("X", &HistoryPoint::X)
                               .Field("Y", &HistoryPoint::Y)
                               .Field("Outcome", &HistoryPoint::Outcome)
                               .Field("Status", &HistoryPoint::Status)
                               .Field("StartedAt", &HistoryPoint::StartedAt)
                               .Field("Duration", &HistoryPoint::Duration)
                               .Field("Took", &HistoryPoint::Took);
  return type;
}

const RecordType& RecordTypeOf(const HistoryTick*) {
  static const auto type = RecordTypeFor<HistoryTick>("HistoryTick")
                               .Field("Y", &HistoryTick::Y)
                               .Field("Label", &HistoryTick::Label);
  return type;
}

const RecordType& RecordTypeOf(const HistoryBranch*) {
  static const auto type = RecordTypeFor<HistoryBranch>("HistoryBranch")
                               .Field("Name", &HistoryBranch::Name)
                               .Field("Points", &HistoryBranch::Points)
                               .Field("Slowest", &HistoryBranch::Slowest)
                               .Field("Ticks", &HistoryBranch::Ticks)
                               .Field("From", &HistoryBranch::From)
                               .Field("To", &HistoryBranch::To)
                               .Field("SuccessRate", &HistoryBranch::SuccessRate)
                               .Field("Median", &HistoryBranch::Median);
  return type;
}

const RecordType& RecordTypeOf(const HistoryPageData*) {
  static const auto type = RecordTypeFor<HistoryPageData>("HistoryPageData")
                               .Field("Branch", &HistoryPageData::Branch)
                               .Field("Branches", &HistoryPageData::Branches)
                               .Field("Version", &HistoryPageData::Version);
  return type;
}

std::string HumanDuration(Nanos d) {
  if (d <= 0ns) return "0 s";
  const int64_t ns = d.count();
  if (const int64_t ms = roundedDiv(ns, 1'000'000); ms < 1000) return std::to_string(ms) + " ms";
  if (const int64_t tenths = roundedDiv(ns, 100'000'000); tenths < 600) {
    std::string out = std::to_string(tenths / 10);
    if (tenths % 10 != 0) out += "." + std::to_string(tenths % 10);
    return out + " s";
  }
  if (const int64_t secs = roundedDiv(ns, 1'000'000'000); secs < 3600) {
    std::string out = std::to_string(secs / 60) + " min";
    if (secs % 60 != 0) out += " " + std::to_string(secs % 60) + " s";
    return out;
  }
  const int64_t mins = roundedDiv(ns, 60'000'000'000);
  std::string out = std::to_string(mins / 60) + " h";
  if (mins % 60 != 0) out += " " + std::to_string(mins % 60) + " min";
  return out;
}

HistoryPageData MakeHistoryPageData(const BuildList& builds, TimePoint now,
                                    const std::optional<std::string>& branch) {
  HistoryPageData data;
  data.Branch = branch;
  const TimePoint since = now - k_history_window;
  std::map<std::string_view, HistoryBranch> by_name;
  for (const auto& b : builds) {
    if (!b || !b->StartedAt || !b->StoppedAt || *b->StartedAt < since) continue;
    if (branch && b->Branch != *branch) continue;
    HistoryPoint p;
    p.ID = b->ID;
    std::tie(p.Outcome, p.Status) = outcomeOf(*b);
    p.StartedAt = *b->StartedAt;
    p.Duration = std::max(b->Duration.value_or(*b->StoppedAt - *b->StartedAt), Nanos(0));
    p.Took = HumanDuration(p.Duration);
    HistoryBranch& into = by_name[b->Branch];
    if (into.Points.empty()) into.Name = b->Branch;
    into.Points.push_back(std::move(p));
  }
  for (auto& [name, group] : by_name) {
    finishBranch(group);
    data.Branches.push_back(std::move(group));
  }
  std::sort(data.Branches.begin(), data.Branches.end(),
            [](const HistoryBranch& a, const HistoryBranch& b) {
              if ((a.Name == "main") != (b.Name == "main")) return a.Name == "main";
              if (a.To != b.To) return a.To > b.To;
              return a.Name < b.Name;
            });
  return data;
}

http::Handler HistoryHandler(Service& service) {
  // One page at a time; a few more wait, the rest are told to come back.
  auto pool = std::make_shared<WorkerPool>(1, 8);
  return [service = &service, pool](http::Request req) {
    return handleHistory(service, pool, std::move(req));
  };
}

}  // namespace kilnyard
