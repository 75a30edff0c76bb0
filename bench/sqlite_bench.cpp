// Times what a start-up with the SQLite store reads from a long history (the
// unfinished builds and the newest index page), and an append with its
// finish, against a database of many builds.
//
//   sqlite_bench [--builds N] [--runs N] [--dir PATH]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/build_log.h"

namespace {

using namespace kilnyard;
using Clock = std::chrono::steady_clock;

double medianMs(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// `count` ended builds with short outputs, the last two still waiting.
BuildList makeBuilds(int count) {
  BuildList builds;
  builds.reserve(static_cast<size_t>(count));
  const TimePoint base = Now();
  for (int i = 0; i < count; ++i) {
    auto b = std::make_shared<Build>();
    b->ID = i;
    char hash[41];
    std::snprintf(hash, sizeof hash, "%08x%032x", unsigned(i * 2654435761u), unsigned(i));
    b->Commit = Commit{hash, base - std::chrono::hours(1), "Fix the thing\n\nLonger body text.",
                       "Ana Developer", std::nullopt};
    b->Branch = i % 3 ? "main" : "feature";
    b->CreatedAt = base - std::chrono::seconds(count - i);
    b->Stdout = "\nmake: building\nok\n";
    b->Slug = "build-" + b->Branch + "-" + hash;
    b->ArtifactPath = "data/" + b->Slug;
    if (i + 2 < count) {
      b->StatusCode = i % 7 ? 0 : 2;
      b->StartedAt = b->CreatedAt + std::chrono::seconds(1);
      b->StoppedAt = *b->StartedAt + std::chrono::milliseconds(83'123);
      b->Duration = *b->StoppedAt - *b->StartedAt;
    }
    builds.push_back(std::move(b));
  }
  return builds;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000000;
  int runs = 7;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--builds") count = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
  }
  if (count < 0 || runs < 1) return 2;
  // On the disk of the working directory, not /tmp, which may be in memory.
  std::string tmpl = (dir.empty() ? std::string(".") : dir) + "/sqlite-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  Config config = DefaultConfig();
  config.DataDir = tmpl;
  config.Store = "sqlite";
  config.BackupEvery = 0;
  bool failed = false;
  {
    BuildLog log(config);
    if (!log.Load().ok() || !log.Import(makeBuilds(count)).ok()) failed = true;
  }

  // What a start-up reads: the database opened, the unfinished builds, the
  // newest page of the index.
  const double start_ms = medianMs(runs, [&] {
    BuildLog log(config);
    if (!log.Load().ok() || log.Unfinished().size() != 2 ||
        log.Page(INT64_MAX, 1001).size() != 1001)
      failed = true;
  });

  BuildLog log(config);
  if (!log.Load().ok()) failed = true;
  const double append_ms = medianMs(runs, [&] {
    auto added = log.Append(Build{});
    if (!added || !log.Finish((*added)->ID, 0, "\ndone").ok()) failed = true;
  });
  const double page_ms = medianMs(runs, [&] {
    if (log.Page(INT64_MAX, 1000).size() != 1000) failed = true;
  });

  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (failed) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("kilnyard.sqlite: %d builds; median of %d runs\n", count, runs);
  std::printf("  start-up reads (open, unfinished, newest page): %8.2f ms\n", start_ms);
  std::printf("  append and finish one build:                     %8.2f ms\n", append_ms);
  std::printf("  one index page of 1000:                          %8.2f ms\n", page_ms);
  return 0;
}
