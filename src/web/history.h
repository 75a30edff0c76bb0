// The history page ("/history"): each branch's builds of the last 90 days as
// a chart of durations over time, with its success rate, median duration and
// slowest builds. Everything the chart draws is computed here, so that the
// template only places it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "store/build.h"
#include "templating/value.h"
#include "util/time.h"
#include "web/service.h"

namespace kilnyard {

// How far back the page looks.
inline constexpr Nanos k_history_window = std::chrono::hours(24 * 90);

// The chart's drawing area inside its viewBox ("0 0 720 200"), in viewBox
// units: dots go between the left and right edges, duration 0 at the bottom.
// The grid lines reach a little further on both sides (64 to 712), so that
// no dot sits on a tick's label.
struct ChartArea {
  static constexpr int64_t k_left = 80;
  static constexpr int64_t k_right = 696;
  static constexpr int64_t k_top = 16;
  static constexpr int64_t k_bottom = 172;
};

// One build on a chart.
struct HistoryPoint {
  int64_t ID = 0;
  int64_t X = 0;
  int64_t Y = 0;
  // The colour class: "success", "failure" or "cancelled" (cancelled or
  // interrupted).
  std::string Outcome;
  // What the tooltip and table say: "success", "failure", "cancelled" or
  // "interrupted".
  std::string Status;
  TimePoint StartedAt{};
  Nanos Duration{};
  // Duration in the page's human form ("1 min 30 s").
  std::string Took;
};

// A labelled line across the chart: a duration on the y axis.
struct HistoryTick {
  int64_t Y = 0;
  std::string Label;
};

// One branch's builds in the window: those that started in it and ended.
struct HistoryBranch {
  std::string Name;
  // Oldest first, so that newer dots are drawn over older ones.
  std::vector<HistoryPoint> Points;
  // Longest first, at most 10; equal durations put the newer build first.
  std::vector<HistoryPoint> Slowest;
  std::vector<HistoryTick> Ticks;
  // The x axis: the first and the last start among the points.
  TimePoint From{};
  TimePoint To{};
  // Successes per ended build, as a whole percentage ("67%").
  std::string SuccessRate;
  // The median duration in the human form; of an even count, the mean of the
  // middle two.
  std::string Median;
};

// What the history page is rendered with.
struct HistoryPageData {
  // The "branch" query parameter, when the page is narrowed to it.
  std::optional<std::string> Branch;
  // Most recent start first; main first when it has builds in the window.
  std::vector<HistoryBranch> Branches;
  std::string Version;
};

const RecordType& RecordTypeOf(const HistoryPoint*);
const RecordType& RecordTypeOf(const HistoryTick*);
const RecordType& RecordTypeOf(const HistoryBranch*);
const RecordType& RecordTypeOf(const HistoryPageData*);

// `d` for people: "450 ms", "4.5 s", "2 min", "1 min 30 s", "1 h 5 min";
// rounded to the last unit shown.
std::string HumanDuration(Nanos d);

// The page data for `builds` (any order; null entries skipped) at `now`: the
// builds that started at or after `now` minus the window and have ended,
// grouped by branch, only `branch` when given. A build without a start is
// left out, as is one still running: it has no outcome yet.
HistoryPageData MakeHistoryPageData(const BuildList& builds, TimePoint now,
                                    const std::optional<std::string>& branch);

// "/history", "?branch=B" for one branch. Gathered and rendered on a worker
// thread of its own (the whole log is read); 503 when too many pages wait.
http::Handler HistoryHandler(Service& service);

}  // namespace kilnyard
