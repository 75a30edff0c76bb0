/*
 * Checks a counter of live readers that hands out places as shared pointers: an empty pointer is a
 * refusal, and dropping the last copy gives the place back.
 */
#include "web/live_readers.h"

#include <gtest/gtest.h>

#include <vector>

namespace kilnyard {
namespace {

TEST(LiveReaders, CapsPerBuildAndInAllAndGivesPlacesBack) {
  // Three places for build 1 and two for build 2 make five, so build 3 is refused by the total
  // although it holds none itself.
  LiveReaders readers(5, 3);
  std::vector<std::shared_ptr<const void>> of_one;
  for (int i = 0; i < 3; ++i) of_one.push_back(readers.Take(1));
  for (const auto& place : of_one) EXPECT_TRUE(place);
  EXPECT_FALSE(readers.Take(1)) << "a fourth follower of one build";

  auto first_of_two = readers.Take(2);
  auto second_of_two = readers.Take(2);
  EXPECT_TRUE(first_of_two && second_of_two);
  EXPECT_FALSE(readers.Take(3)) << "a sixth follower in all";
  EXPECT_EQ(readers.Count(), 5u);

  // A place given back is free again, for its own build or another.
  of_one.pop_back();
  EXPECT_EQ(readers.Count(), 4u);
  auto of_three = readers.Take(3);
  EXPECT_TRUE(of_three);
  of_three.reset();
  EXPECT_TRUE(readers.Take(1));
}

TEST(LiveReaders, NoLimitInAllStillCapsEachBuild) {
  LiveReaders readers(0);
  std::vector<std::shared_ptr<const void>> held;
  // The places must be held: a dropped one would free itself and the cap would not be reached.
  for (size_t i = 0; i < LiveReaders::k_per_build; ++i) held.push_back(readers.Take(7));
  EXPECT_TRUE(held.back());
  EXPECT_FALSE(readers.Take(7));
  EXPECT_TRUE(readers.Take(8));
}

TEST(LiveReaders, PlaceMayOutliveTheCount) {
  std::shared_ptr<const void> place;
  {
    LiveReaders readers(1);
    place = readers.Take(1);
    ASSERT_TRUE(place);
  }
  // The counter is already destroyed here, so giving a place back must not reach into it.
  place.reset();
}

}  // namespace
}  // namespace kilnyard
