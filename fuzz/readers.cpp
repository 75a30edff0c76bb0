// The readers and read tokens file parsers: any text, without fault; every
// line that is neither blank nor a comment is either taken or reported once;
// what is taken has a non-empty name without ':' or a line break, and a
// value of the kind the file holds.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "web/access.h"

using namespace kilnyard;

namespace {

// Lines that hold an entry, counted as the file's readers count them.
size_t entryLines(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') ++count;
  }
  return count;
}

bool goodName(const std::string& name) {
  return !name.empty() && name.find_first_of(":\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  const size_t lines = entryLines(text);

  ReaderTable readers;
  std::vector<std::string> reader_problems;
  ParseReaders(text, readers, reader_problems);
  // A name given twice keeps its last hash: one entry for both lines.
  FUZZ_CHECK(readers.readers.size() + reader_problems.size() <= lines);
  FUZZ_CHECK(readers.tokens.empty());
  for (const auto& [name, hash] : readers.readers) {
    FUZZ_CHECK(goodName(name));
    FUZZ_CHECK(hash.starts_with("$") && hash.find('\n') == std::string::npos);
  }

  ReaderTable tokens;
  std::vector<std::string> token_problems;
  ParseReadTokens(text, tokens, token_problems);
  FUZZ_CHECK(tokens.tokens.size() + token_problems.size() == lines);
  FUZZ_CHECK(tokens.readers.empty());
  for (const auto& [name, digest] : tokens.tokens) {
    FUZZ_CHECK(goodName(name));
    FUZZ_CHECK(digest.size() == 64);
    FUZZ_CHECK(std::all_of(digest.begin(), digest.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
  }
  for (const auto* problems : {&reader_problems, &token_problems}) {
    for (const std::string& problem : *problems) FUZZ_CHECK(problem.starts_with("line "));
  }
  return 0;
}
