/*
 * Checks how a list of build records becomes the data of the history page. Builds are made
 * relative to a fixed present moment, passed to MakeHistoryPageData, and the resulting branches
 * are compared: which builds count, how branches and points are ordered, the median and success
 * rate, the slowest builds, and the chart's coordinates and ticks. The last test covers the
 * duration texts that such figures are shown with.
 */
#include "web/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kilnyard {
namespace {

using namespace std::chrono_literals;

const TimePoint k_now = TimePoint::FromUnix(1'750'000'000, 0);

// An ended build of `branch` that started `ago` before k_now and took
// `took`; `status` 0 for success; `output` its record's output.
std::shared_ptr<Build> ended(int64_t id, const std::string& branch, Nanos ago, Nanos took,
                             int64_t status = 0, std::string output = "\nok\n") {
  auto b = std::make_shared<Build>();
  b->ID = id;
  b->Branch = branch;
  b->CreatedAt = k_now - ago - 1s;
  b->StartedAt = k_now - ago;
  b->StoppedAt = *b->StartedAt + took;
  b->Duration = took;
  b->StatusCode = status;
  b->Stdout = std::move(output);
  return b;
}

std::vector<int64_t> ids(const std::vector<HistoryPoint>& points) {
  std::vector<int64_t> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back(p.ID);
  return out;
}

std::vector<std::string> names(const HistoryPageData& data) {
  std::vector<std::string> out;
  out.reserve(data.Branches.size());
  for (const auto& b : data.Branches) out.push_back(b.Name);
  return out;
}

TEST(History, WindowTakesEndedBuildsStartedInTheLast90Days) {
  auto unstarted = ended(3, "main", 1h, 1min);
  unstarted->StartedAt.reset();
  auto running = ended(4, "main", 1h, 1min);
  running->StoppedAt.reset();
  running->Duration.reset();
  // A record that ended without a duration is drawn with stop minus start.
  auto no_duration = ended(6, "main", 2h, 0s);
  no_duration->Duration.reset();
  no_duration->StoppedAt = *no_duration->StartedAt + 42s;
  // A start exactly k_history_window ago is still inside and one nanosecond earlier is outside, so
  // build 0 counts and build 1 does not. The null entry must be skipped.
  const BuildList builds = {
      ended(0, "main", k_history_window, 1min),
      ended(1, "main", k_history_window + 1ns, 1min),
      ended(2, "main", 0s, 1min),
      unstarted,
      running,
      nullptr,
      ended(5, "other", 1h, 1min),
      no_duration,
  };
  const HistoryPageData all = MakeHistoryPageData(builds, k_now, std::nullopt);
  ASSERT_EQ(names(all), (std::vector<std::string>{"main", "other"}));
  // Points run from the oldest start to the newest, not in list or ID order: build 0 at the
  // window's edge, 6 two hours ago, 2 just now.
  EXPECT_EQ(ids(all.Branches[0].Points), (std::vector<int64_t>{0, 6, 2}));
  EXPECT_EQ(all.Branches[0].Points[1].Duration, 42s);

  const HistoryPageData other = MakeHistoryPageData(builds, k_now, "other");
  ASSERT_EQ(names(other), std::vector<std::string>{"other"});
  EXPECT_EQ(ids(other.Branches[0].Points), std::vector<int64_t>{5});
  EXPECT_TRUE(MakeHistoryPageData(builds, k_now, "nope").Branches.empty());
}

TEST(History, MedianOfOddAndEvenCounts) {
  struct Case {
    std::vector<Nanos> durations;
    std::string median;
  };
  // Some durations are out of order, so the median needs sorting: 4, 1, 2 and 3 min become 1, 2,
  // 3, 4, and the mean of the middle two is 2 min 30 s.
  const Case cases[] = {
      {{5min}, "5 min"},    {{3min, 1s, 2min}, "2 min"}, {{4min, 1min, 2min, 3min}, "2 min 30 s"},
      {{10s, 20s}, "15 s"}, {{1s, 2s}, "1.5 s"},
  };
  for (const Case& c : cases) {
    BuildList builds;
    for (Nanos d : c.durations) {
      // The list size before the push gives both the ID and the age: the first build is 0, started
      // one hour ago, the next is 1, started two hours ago.
      builds.push_back(ended(static_cast<int64_t>(builds.size()), "main",
                             std::chrono::hours(builds.size() + 1), d));
    }
    const HistoryPageData data = MakeHistoryPageData(builds, k_now, std::nullopt);
    ASSERT_EQ(data.Branches.size(), 1u);
    EXPECT_EQ(data.Branches[0].Median, c.median) << c.durations.size() << " durations";
  }
}

TEST(History, CancelledAndInterruptedBuildsCountAsEndedButNotSuccessful) {
  // Builds 2 and 3 share status -1, and their last output line is what separates cancelled from
  // interrupted.
  const BuildList builds = {
      ended(0, "main", 5h, 1min),
      ended(1, "main", 4h, 1min, 2, "\nmake: *** [x] Error 2\n"),
      ended(2, "main", 3h, 1min, -1, "\nstep 1\nbuild cancelled\n"),
      ended(3, "main", 2h, 1min, -1,
            "\nbuild interrupted: the server stopped before it finished\n"),
      // Printed by make, not the last line: an ordinary failure.
      ended(4, "main", 1h, 1min, 2, "\nbuild cancelled\nmake: *** Error 2\n"),
      ended(5, "main", 0h, 1min),
  };
  const HistoryBranch b = MakeHistoryPageData(builds, k_now, std::nullopt).Branches.at(0);
  // Two successes out of six ended builds are 33.3%, shown as 33%; cancelled and interrupted
  // builds stay in the divisor.
  EXPECT_EQ(b.SuccessRate, "33%");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& p : b.Points) seen.emplace_back(p.Outcome, p.Status);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"success", "success"},
                                                                    {"failure", "failure"},
                                                                    {"cancelled", "cancelled"},
                                                                    {"cancelled", "interrupted"},
                                                                    {"failure", "failure"},
                                                                    {"success", "success"}}));

  // 2 of 3 rounds to 67.
  const BuildList thirds = {ended(0, "main", 3h, 1s), ended(1, "main", 2h, 1s),
                            ended(2, "main", 1h, 1s, 1)};
  EXPECT_EQ(MakeHistoryPageData(thirds, k_now, std::nullopt).Branches.at(0).SuccessRate, "67%");
}

TEST(History, SlowestTenLongestFirstNewerFirstOnTies) {
  BuildList builds;
  // IDs 0..11 with durations 1..12 minutes, but 3 and 7 both take 20.
  for (int64_t id = 0; id < 12; ++id) {
    const Nanos took = (id == 3 || id == 7) ? 20min : std::chrono::minutes(id + 1);
    // A higher ID starts later, so on the 20 minute tie build 7 is newer than 3 and must come
    // first.
    builds.push_back(ended(id, "main", std::chrono::hours(20 - id), took));
  }
  const HistoryBranch b = MakeHistoryPageData(builds, k_now, std::nullopt).Branches.at(0);
  // Below the tie the order follows id + 1 minutes: 11 takes 12 min, 10 takes 11, down to 2 with 3
  // min. That fills ten places, so builds 1 and 0 drop out.
  EXPECT_EQ(ids(b.Slowest), (std::vector<int64_t>{7, 3, 11, 10, 9, 8, 6, 5, 4, 2}));
  EXPECT_EQ(b.Slowest[0].Took, "20 min");
  // The limit of ten applies to the slowest list only; the chart keeps its twelve points.
  EXPECT_EQ(b.Points.size(), 12u);
}

TEST(History, BranchesMainFirstThenMostRecentActivity) {
  const BuildList builds = {
      ended(0, "old", 50h, 1s),   ended(1, "main", 40h, 1s), ended(2, "busy", 30h, 1s),
      ended(3, "recent", 1h, 1s), ended(4, "busy", 2h, 1s),  ended(5, "tie-b", 10h, 1s),
      ended(6, "tie-a", 10h, 1s),
  };
  // A branch is placed by its latest build: busy counts as 2 hours old from build 4, not 30 from
  // build 2. The two branches at 10 hours fall back to name order, and main leads in spite of its
  // 40 hours.
  EXPECT_EQ(names(MakeHistoryPageData(builds, k_now, std::nullopt)),
            (std::vector<std::string>{"main", "recent", "busy", "tie-a", "tie-b", "old"}));
}

TEST(History, ChartPlacesEveryDotInsideTheAxes) {
  const BuildList builds = {ended(0, "main", 10h, 100s), ended(1, "main", 5h, 0s),
                            ended(2, "main", 0h, 60s, 1)};
  const HistoryBranch b = MakeHistoryPageData(builds, k_now, std::nullopt).Branches.at(0);
  // Oldest start at the left edge, newest at the right, linear between.
  EXPECT_EQ(b.Points[0].X, ChartArea::k_left);
  EXPECT_EQ(b.Points[1].X, (ChartArea::k_left + ChartArea::k_right) / 2);
  EXPECT_EQ(b.Points[2].X, ChartArea::k_right);
  EXPECT_EQ(b.From, k_now - 10h);
  EXPECT_EQ(b.To, k_now);
  // The axis starts at 0 and its top tick is at or above the longest build.
  std::vector<std::string> labels;
  for (const auto& t : b.Ticks) labels.push_back(t.Label);
  // The longest build takes 100 s, so the 30 s steps must go on past 90 s, which makes 120 s the
  // top.
  EXPECT_EQ(labels, (std::vector<std::string>{"0 s", "30 s", "1 min", "1 min 30 s", "2 min"}));
  // Y grows downwards, so 0 s sits at k_bottom, the larger value.
  EXPECT_EQ(b.Ticks.front().Y, ChartArea::k_bottom);
  EXPECT_EQ(b.Ticks.back().Y, ChartArea::k_top);
  EXPECT_EQ(b.Points[1].Y, ChartArea::k_bottom);
  // 100 s and 60 s of 120 s: linear.
  const int64_t height = ChartArea::k_bottom - ChartArea::k_top;
  // The order of the arithmetic matters: in integers 100 / 120 alone is 0, which would put the dot
  // on the bottom axis.
  EXPECT_EQ(b.Points[0].Y, ChartArea::k_bottom - height * 100 / 120);
  EXPECT_EQ(b.Points[2].Y, ChartArea::k_bottom - height * 60 / 120);

  // One build, or all at one instant: the middle; zero durations still get
  // an axis; absurd durations stay on it.
  const BuildList odd = {ended(0, "a", 1h, 0s), ended(1, "b", 1h, Nanos::max())};
  for (const HistoryBranch& one : MakeHistoryPageData(odd, k_now, std::nullopt).Branches) {
    ASSERT_EQ(one.Points.size(), 1u);
    EXPECT_EQ(one.Points[0].X, (ChartArea::k_left + ChartArea::k_right) / 2) << one.Name;
    EXPECT_GE(one.Ticks.size(), 2u) << one.Name;
    EXPECT_GE(one.Points[0].Y, ChartArea::k_top) << one.Name;
    EXPECT_LE(one.Points[0].Y, ChartArea::k_bottom) << one.Name;
  }
}

TEST(History, HumanDurations) {
  // Rounding can carry into the next unit: 59,960 ms is 60.0 s to one decimal and must read 1 min,
  // and 3,599.6 s becomes 1 h. Negative input reads as 0 s, and hours do not turn into days.
  const std::pair<Nanos, std::string> cases[] = {
      {0s, "0 s"},       {-5s, "0 s"},        {450ms, "450 ms"},    {999'600us, "1 s"},
      {4500ms, "4.5 s"}, {30s, "30 s"},       {59'960ms, "1 min"},  {90s, "1 min 30 s"},
      {2min, "2 min"},   {3599'600ms, "1 h"}, {65min, "1 h 5 min"}, {50h, "50 h"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(HumanDuration(d), text) << d.count();
}

}  // namespace
}  // namespace kilnyard
