// Path cleaning and joining: a cleaned path never holds a ".." or "."
// segment, cleaning is idempotent, and a path joined beneath a root after
// being cleaned as an absolute path never leaves the root.
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "util/paths.h"

using namespace kilnyard;

namespace {

bool hasDotSegment(std::string_view path, bool absolute) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." && path != ".") return true;
    // A relative path may keep leading ".." segments; an absolute one never.
    if (seg == ".." && absolute) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view path = in.Rest();

  const std::string clean = CleanPath(path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  FUZZ_CHECK(clean == "/" || clean.back() != '/');
  FUZZ_CHECK(!hasDotSegment(clean, clean.front() == '/'));

  const std::string rooted = CleanPath("/" + std::string(path));
  FUZZ_CHECK(rooted.front() == '/');
  FUZZ_CHECK(!hasDotSegment(rooted, true));

  const std::string joined = JoinPath("/srv/root", rooted);
  FUZZ_CHECK(joined == "/srv/root" || joined.starts_with("/srv/root/"));

  const std::string dir = DirName(path);
  FUZZ_CHECK(CleanPath(dir) == dir);
  return 0;
}
