// The built-in page and script templates over a few hundred generated build
// records with hostile strings, absent fields and huge outputs, checked
// against digests of what the engine rendered when the fixture was written.
// A change of engine must leave every page byte for byte as it was.
//
// To rewrite the fixture after a deliberate change of output:
//   KILNYARD_WRITE_GOLDEN=tests/web/golden_pages.txt build/test_web_golden
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/server.h"
#include "templating/template.h"
#include "util/time.h"
#include "web/pages.h"
#include "web/scripts.h"
#include "web/template_data.h"
#include "web/templates.h"

namespace kilnyard {
namespace {

constexpr uint32_t k_seed = 20250307;
constexpr int k_builds = 300;

// Pieces that strings are made of: markup, quotes, template and format
// syntax, shell words, non-ASCII text, invalid UTF-8 and control bytes.
const std::vector<std::string> k_pieces = {
    "main",
    "feature/x",
    "a/b/c",
    "feat#1",
    "a&b",
    "<script>alert('x')</script>",
    "\"quoted\"",
    "it's",
    "&amp;",
    "h\xc3\xa9llo w\xc3\xb6rld",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
    "\xf0\x9f\x8e\x89",
    "\xff\xfe",
    "\xe2\x82\x41",  // a cut three-byte sequence, then "A"
    "\xc3",
    std::string("\x00\x01", 2),
    "\x1b[31mred\x1b[0m",
    "\r\n",
    "\t",
    "\xe2\x80\xa8\xe2\x80\xa9",
    "\x7f",
    "{{.ID}}",
    "%s %d %%",
    "$(rm -rf /)",
    "`cmd`",
    "\\",
    " ",
    "=",
    "?q=1;x",
    "0123456789",
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : m_rng(seed) {}

  // Raw engine output only: library distributions differ between standard
  // libraries, and the fixture must not.
  uint32_t below(uint32_t n) { return m_rng() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }

  std::string text(int max_pieces) {
    std::string s;
    const int n = static_cast<int>(below(max_pieces + 1));
    for (int i = 0; i < n; ++i) {
      if (chance(10)) {
        s += static_cast<char>(below(256));
      } else {
        s += k_pieces[below(k_pieces.size())];
      }
    }
    return s;
  }

  std::string hex(size_t digits) {
    std::string s;
    for (size_t i = 0; i < digits; ++i) s += "0123456789abcdef"[below(16)];
    return s;
  }

  // An RFC 3339 time between 1971 and 2200, with a fraction and, now and
  // then, an offset other than Z.
  TimePoint time() {
    // One draw per statement: the order of function arguments is unspecified.
    const char* zone = chance(85) ? "Z" : chance(50) ? "+05:30" : "-08:00";
    const uint32_t year = 1971 + below(230);
    const uint32_t month = 1 + below(12);
    const uint32_t day = 1 + below(28);
    const uint32_t hour = below(24);
    const uint32_t minute = below(60);
    const uint32_t second = below(60);
    const uint32_t nanos = below(4) == 0 ? 0u : below(1'000'000'000);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%09u%s", year, month, day, hour,
                  minute, second, nanos, zone);
    return ParseRFC3339(buf).value();
  }

  std::string output(int id) {
    // A few huge outputs, the rest a handful of lines.
    size_t target = id == 3 ? size_t{1} << 20 : id == 150 ? size_t{300} << 10 : 0;
    std::string out = "\n";
    if (target == 0) {
      const uint32_t lines = below(12);
      for (uint32_t i = 0; i < lines; ++i) out += text(6) + "\n";
      return out;
    }
    const std::string line = "cc -O2 -c src/m.c -o m.o <warning: & \"x\" 'y'> " + text(3) + "\n";
    while (out.size() < target) out += line;
    return out;
  }

  std::shared_ptr<const Build> build(int id) {
    auto b = std::make_shared<Build>();
    b->ID = id;
    if (!chance(5)) {
      Commit c;
      c.Hash = chance(3) ? text(2) : hex(40);
      c.Time = time();
      c.Message = text(8);
      c.Author = text(3);
      if (chance(20)) c.Tags = std::vector<std::string>{text(2), "v1.0"};
      b->Commit = std::move(c);
    }
    b->Branch = chance(50) ? k_pieces[below(5)] : text(4);
    b->CreatedAt = time();
    static const int64_t k_codes[] = {0, 0, 0, 1, 2, -1, 255, 137, -2147483648LL};
    b->StatusCode = k_codes[below(std::size(k_codes))];
    b->BuildPath = "/srv/data/build-" + hex(6) + "/" + text(2);
    b->Slug = "build-" + b->Branch + "-" + (b->Commit ? b->Commit->Hash : "");
    b->ArtifactPath = "/srv/data/" + b->Slug;
    if (chance(10)) b->CommitTime = time();
    const bool started = !chance(10);
    const bool stopped = started && !chance(15);
    if (started) b->StartedAt = time();
    if (stopped) {
      b->StoppedAt = time();
      static const int64_t k_durations[] = {
          0, 1, 999, 1'000'000, 90'500'000'000, 7'203'000'000'000, -5'000'000'000};
      b->Duration = Nanos{chance(70) ? k_durations[below(std::size(k_durations))]
                                     : static_cast<int64_t>(m_rng())};
      b->Stdout = output(id);
    }
    return b;
  }

 private:
  std::mt19937 m_rng;
};

// FNV-1a, 64 bits: enough to notice a changed byte, and the same everywhere.
std::string digest(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::to_string(s.size()) + " " + buf;
}

std::string render(std::string_view name, std::string_view text, const Value& data, Escape mode) {
  auto tpl = ParseTemplate(std::string(name), text);
  if (!tpl) return "parse error: " + tpl.error();
  std::string out;
  if (Status st = tpl->Execute(out, data, mode); !st) out += "\nerror: " + st.error();
  return out;
}

// Every output's name and digest, in a fixed order.
std::vector<std::pair<std::string, std::string>> renderAll() {
  Generator gen(k_seed);
  std::vector<std::shared_ptr<const Build>> builds;
  builds.reserve(k_builds);
  for (int i = 0; i < k_builds; ++i) builds.push_back(gen.build(i));
  std::vector<std::string> commands;
  commands.reserve(5);
  for (int i = 0; i < 5; ++i) commands.push_back(gen.text(4));

  std::vector<std::pair<std::string, std::string>> out;
  // The index over nothing, a few builds, and all of them.
  for (size_t count : {size_t{0}, size_t{7}, builds.size()}) {
    IndexPageData data;
    data.CurrTime = gen.time();
    data.ServerHost = count == 7 ? gen.text(3) : "ci.example:8443";
    data.Repo = gen.text(3);
    data.URL = gen.text(4);
    data.Log.assign(builds.begin(), builds.begin() + static_cast<long>(count));
    // Every third build that has not ended waits in the queue.
    ValueMap queued;
    int64_t place = 0;
    for (const auto& b : data.Log) {
      if (!b->StoppedAt && b->ID % 3 == 0) queued.emplace(std::to_string(b->ID), ++place);
    }
    data.Queued = Value(std::move(queued));
    out.emplace_back("index-" + std::to_string(count),
                     digest(render("index.html", index_tpl, RecordView(data), Escape::Html)));
  }
  const ServiceScriptData service{"kilnyard"};
  out.emplace_back("service",
                   digest(render("service", service_tpl, RecordView(service), Escape::None)));
  for (const auto& b : builds) {
    const std::string id = std::to_string(b->ID);
    const std::string repo = b->ID % 4 ? "kilnyard" : gen.text(2);
    const std::string host = b->ID % 3 ? "ci.example" : gen.text(2);
    const BuildPageData page{b, !b->StoppedAt && b->ID % 3 == 0 ? b->ID / 3 + 1 : 0};
    out.emplace_back("build-" + id,
                     digest(render("build.html", build_tpl, RecordView(page), Escape::Html)));
    const InstallScriptData install{repo, "https", host, b, false};
    out.emplace_back("install-" + id, digest(render("install.sh", k_default_install_tpl,
                                                    RecordView(install), Escape::None)));
    const TestScriptData test{repo, "https", host, b, commands};
    out.emplace_back("test-" + id,
                     digest(render("test.sh", k_default_test_tpl, RecordView(test), Escape::None)));
  }
  return out;
}

std::string fixturePath() { return testing::SourceDir() + "/tests/web/golden_pages.txt"; }

TEST(GoldenPages, RenderAsRecorded) {
  const auto rendered = renderAll();
  if (const char* path = std::getenv("KILNYARD_WRITE_GOLDEN")) {
    std::ofstream f(path, std::ios::binary);
    f << "# name, bytes, FNV-1a 64 of the output; written by tests/web/golden_test.cpp\n";
    for (const auto& [name, d] : rendered) f << name << ' ' << d << '\n';
    ASSERT_TRUE(f.good()) << path;
    GTEST_SKIP() << "fixture written to " << path;
  }
  std::ifstream f(fixturePath(), std::ios::binary);
  ASSERT_TRUE(f.good()) << fixturePath();
  std::map<std::string, std::string> want;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    want[line.substr(0, space)] = line.substr(space + 1);
  }
  ASSERT_EQ(want.size(), rendered.size());
  int differing = 0;
  for (const auto& [name, d] : rendered) {
    auto it = want.find(name);
    ASSERT_NE(it, want.end()) << name;
    if (it->second != d && ++differing <= 20) {
      ADD_FAILURE() << name << ": rendered " << d << ", recorded " << it->second;
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace kilnyard
