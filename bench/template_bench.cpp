// The template engine alone: the built-in index page over 10,000 builds, in
// HTML mode, as the server renders it (the page data read in place), and
// through the untyped Value entry. Run by hand, with a profile:
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKILNYARD_BENCH=ON
//   cmake --build build-bench --target template_bench
//   build-bench/template_bench [ROWS] [RUNS]
//   perf record -g build-bench/template_bench && perf report --no-children
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "templating/template.h"
#include "web/pages.h"
#include "web/template_data.h"
#include "web/templates.h"

using namespace kilnyard;

namespace {

// CPU time of this thread: the machine may be busy with other work.
double cpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

IndexPageData makeData(int rows) {
  const char* branches[] = {"main", "feature/x", "feat#1", "a&b", "release-2.0"};
  IndexPageData data;
  data.CurrTime = Now();
  data.ServerHost = "ci.example:8443";
  data.Repo = "kilnyard";
  data.URL = "https://git.example/kilnyard.git";
  for (int i = 0; i < rows; ++i) {
    auto b = std::make_shared<Build>();
    b->ID = i;
    b->Branch = branches[i % 5];
    char sha[48];
    std::snprintf(sha, sizeof sha, "%08x%s", 0xc0de0000u + static_cast<unsigned>(i),
                  "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    b->Commit = Commit{sha, Now(), "commit: fix <thing> & more", "Ann Author", std::nullopt};
    b->CreatedAt = Now();
    b->Slug = "build-" + b->Branch + "-" + sha;
    b->Stdout = std::string(2048, 'o');
    if (i % 50 != 7) {
      b->StartedAt = Now();
      b->StoppedAt = Now();
      b->Duration = Nanos{90'500'000'000};
    }
    b->StatusCode = i % 9 == 4 ? 2 : 0;
    data.Log.push_back(std::move(b));
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 31;
  const IndexPageData data = makeData(rows);
  auto tpl = ParseTemplate("index.html", index_tpl);
  if (!tpl) {
    std::printf("%s\n", tpl.error().c_str());
    return 1;
  }
  const Value untyped = RecordView(data);
  for (int mode = 0; mode < 2; ++mode) {
    std::vector<double> cpu;
    size_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
      std::string out;
      const double c0 = cpuMs();
      const Status st = mode == 0 ? tpl->Execute(out, data, Escape::Html)
                                  : tpl->Execute(out, untyped, Escape::Html);
      cpu.push_back(cpuMs() - c0);
      if (!st) {
        std::printf("%s\n", st.error().c_str());
        return 1;
      }
      bytes = out.size();
    }
    const double ms = median(cpu);
    std::printf("%s: %d rows, %zu bytes, CPU median of %d renders %.2f ms (%.0f MB/s)\n",
                mode == 0 ? "index page, data in place" : "index page, through a Value", rows,
                bytes, runs, ms, static_cast<double>(bytes) / 1e3 / ms);
  }
}
