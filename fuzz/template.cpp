// The template engine from text to output: lexer and parser, then execution
// against a fixed data set in both escaping modes, within small limits. A
// template either renders or reports an error, never both; errors name the
// template; a render is deterministic and within its output limit.
#include <chrono>
#include <string>

#include "fuzz_input.h"
#include "templating/template.h"
#include "templating/value.h"

using namespace kilnyard;

namespace {

Value makeData() {
  using namespace std::chrono_literals;
  ValueMap commit{{"Hash", "0123456789abcdef0123456789abcdef01234567"},
                  {"Message", "Fix <script>alert(1)</script> & \"quotes\"\n\nbody"},
                  {"Author", "A. Developer <dev@example.com>"},
                  {"Time", TimePoint::FromUnix(1700000000, 250000000, 19800)}};
  ValueList builds;
  for (int id = 3; id >= 1; --id) {
    builds.emplace_back(ValueMap{
        {"ID", id},
        {"Branch", id == 2 ? "feature/ü-ß" : "main"},
        {"Commit", id == 1 ? Value(nullptr) : Value(commit)},
        {"CreatedAt", TimePoint::FromUnix(1700000000 + id, 0)},
        {"Duration", Nanos(90500ms)},
        {"StatusCode", id - 2},
        {"Stdout", "line one\nline two\x01\xff\n"},
        {"Done", id != 3},
    });
  }
  return ValueMap{
      {"Builds", ValueList(builds)},
      {"Build", builds.front()},
      {"RepoName", "kilnyard"},
      {"Title", "<b>builds</b>"},
      {"Count", 3},
      {"Big", int64_t{9223372036854775807}},
      {"Empty", ValueList{}},
      {"Nil", nullptr},
      {"Map", ValueMap{{"a", 1}, {"b", "two"}, {"c", ValueList{1, 2, 3}}}},
      {"Args", ValueList{"--flag", "a b", "$(rm -rf /)"}},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Value k_data = makeData();
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view text = in.Rest();

  const Result<Template> parsed = ParseTemplate("fuzz.tpl", text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().starts_with("template: fuzz.tpl:"));
    return 0;
  }
  ExecLimits limits;
  limits.maxSteps = 20000;
  limits.maxOutput = size_t{1} << 16;
  const Escape mode = (flags & 1) ? Escape::Html : Escape::None;

  std::string out;
  const Status status = parsed->Execute(out, k_data, mode, limits);
  if (status) {
    FUZZ_CHECK(status.error().empty());
  } else {
    FUZZ_CHECK(status.error().starts_with("template: fuzz.tpl:"));
  }
  // A render within its bound, or an error (what was written before it stays).
  if (status) FUZZ_CHECK(out.size() <= limits.maxOutput);

  // The same template on the same data does the same again.
  std::string again = "prefix";
  const Status second = parsed->Execute(again, k_data, mode, limits);
  FUZZ_CHECK(second.ok() == status.ok());
  FUZZ_CHECK(second.error() == status.error());
  FUZZ_CHECK(again.substr(6) == out);
  return 0;
}
