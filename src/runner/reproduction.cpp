#include "runner/reproduction.h"

#include <map>
#include <string_view>

#include "runner/checksums.h"
#include "util/fs.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

// Path (as written, escaped or not) -> digest, from the lines
// "<digest>  <path>" of `dir`'s checksum file; empty when there is none.
Result<std::map<std::string, std::string>> readSums(const std::string& dir) {
  std::map<std::string, std::string> sums;
  const std::string path = JoinPath(dir, k_checksums_name);
  if (!Exists(path)) return sums;
  auto text = ReadFile(path);
  if (!text) return Error{text.error()};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // An escaped name is marked by a backslash before the digest.
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    const size_t gap = line.find("  ");
    if (gap == std::string_view::npos) continue;
    std::string name(escaped ? "\\" : "");
    name.append(line.substr(gap + 2));
    sums[std::move(name)] = std::string(line.substr(0, gap));
  }
  return sums;
}

}  // namespace

Result<std::vector<std::string>> ChecksumDifferences(const std::string& original_dir,
                                                     const std::string& reproduction_dir) {
  auto original = readSums(original_dir);
  if (!original) return Error{original.error()};
  auto reproduction = readSums(reproduction_dir);
  if (!reproduction) return Error{reproduction.error()};
  std::vector<std::string> differs;
  auto a = original->begin();
  auto b = reproduction->begin();
  // Both maps are sorted: one merge walk finds every difference in order.
  while (a != original->end() || b != reproduction->end()) {
    if (b == reproduction->end() || (a != original->end() && a->first < b->first)) {
      differs.push_back((a++)->first);
    } else if (a == original->end() || b->first < a->first) {
      differs.push_back((b++)->first);
    } else {
      if (a->second != b->second) differs.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return differs;
}

}  // namespace kilnyard
