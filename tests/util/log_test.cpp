#include "util/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace kilnyard {
namespace {

// Used by a thread until the process ends; a destructor run at exit takes it
// away, as the teardown of a static would from a thread still using it.
std::atomic<const int*> g_shared{nullptr};

struct TornDownAtExit {
  ~TornDownAtExit() {
    g_shared = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

[[noreturn]] void fatalWhileAnotherThreadWorks(bool plain) {
  static const int value = 7;
  static TornDownAtExit teardown;
  g_shared = &value;
  std::thread([] {
    volatile long sum = 0;
    for (;;) sum = sum + *g_shared.load();
  }).detach();
  std::thread([plain] {
    std::fputs("unflushed output", stdout);
    if (plain) PlainFatal("plain fatal line");
    LogFatal("fatal from a thread");
  }).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(LogDeathTest, FatalEndsWithStatusOneFromAnyThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatalWhileAnotherThreadWorks(false), ::testing::ExitedWithCode(1),
              "fatal fatal from a thread");
  EXPECT_EXIT(fatalWhileAnotherThreadWorks(true), ::testing::ExitedWithCode(1), "plain fatal line");
}

}  // namespace
}  // namespace kilnyard
