// Rendering time of an index-like page with 10,000 builds, in HTML mode.
// Build and run by hand from the project root:
//   g++ -std=c++20 -O2 -Isrc bench/template_bench.cpp src/templating/*.cpp
//       src/util/escape.cpp src/util/time.cpp src/store/build.cpp -o /tmp/template_bench
//   /tmp/template_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "web/records.h"
#include "templating/template.h"

using namespace kilnyard;

namespace {

constexpr std::string_view k_page = R"(<table>
<tr><th>Status</th><th>Build Created</th><th>Branch</th><th>Commit</th><th>Commit Time</th><th>Actions</th></tr>
{{- range .Log}}
<tr>
  <td><svg width="16" height="16"><circle cx="8" cy="8" r="4" stroke-width="3"
    {{- if eq .GetStatusCode 0}} fill="green" stroke="green"
    {{- else if eq .GetStatusCode 1}} fill="red" stroke="red"
    {{- else}} fill="white" stroke="black"{{end}}/></svg></td>
  <td>{{shorttime .CreatedAt}}</td>
  <td>{{.Branch}}</td>
  <td><a href="/build/{{.ID}}">{{.ShortSHA}}</a></td>
  <td>{{with .Commit}}{{shorttime .Time}}{{end}}</td>
  <td><a href="/artifacts/{{pathescape .Slug}}">artifacts</a>
      <a href="/install.sh?id={{.ID}}">install.sh</a>
      <a href="/test.sh?id={{.ID}}">test.sh</a></td>
</tr>
{{- end}}
</table>
)";

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  // CPU time of this thread: the machine may be busy with other work.
  auto cpuMs = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  std::vector<std::shared_ptr<const Build>> builds;
  for (int i = 0; i < 10000; ++i) {
    auto b = std::make_shared<Build>();
    b->ID = i;
    b->Branch = i % 3 ? "main" : "feature/<x>&y";
    b->Commit = Commit{"0123456789abcdef0123456789abcdef01234567", Now(), "message", "author", {}};
    b->CreatedAt = Now();
    b->Slug = "build-" + b->Branch + "-" + b->Commit->Hash;
    b->Stdout = std::string(2048, 'o');
    if (i % 5) b->StoppedAt = Now();
    b->StatusCode = i % 7 == 0;
    builds.push_back(std::move(b));
  }
  auto tpl = ParseTemplate("index.html", k_page);
  if (!tpl) {
    std::printf("%s\n", tpl.error().c_str());
    return 1;
  }
  std::vector<double> wrap, render, cpu;
  size_t bytes = 0;
  for (int run = 0; run < 20; ++run) {
    auto t0 = Clock::now();
    ValueList log;
    log.reserve(builds.size());
    for (const auto& b : builds) log.push_back(RecordValue(b));
    Value data = ValueMap{{"Log", std::move(log)}};
    auto t1 = Clock::now();
    double c1 = cpuMs();
    std::string out;
    Status st = tpl->Execute(out, data, Escape::Html);
    auto t2 = Clock::now();
    cpu.push_back(cpuMs() - c1);
    if (!st) {
      std::printf("%s\n", st.error().c_str());
      return 1;
    }
    bytes = out.size();
    wrap.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    render.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(wrap.begin(), wrap.end());
  std::sort(render.begin(), render.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf(
      "10000 rows, %zu bytes: values %.2f ms; render wall median %.2f ms (min %.2f, max %.2f), "
      "cpu median %.2f ms\n",
      bytes, wrap[wrap.size() / 2], render[render.size() / 2], render.front(), render.back(),
      cpu[cpu.size() / 2]);
}
