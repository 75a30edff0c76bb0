// Range and conditional headers, parsed alone against any size and answered
// by the static file service for a file of random size: a satisfiable range
// always lies inside the file, and the reply describes exactly the bytes it
// sends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "fuzz_input.h"
#include "http/message.h"
#include "http/static_files.h"

using namespace kilnyard;
namespace beast_http = boost::beast::http;

namespace {

// A fixed modification time keeps the outcome of the date conditions dependent on the input alone,
// not on when the file was written.
constexpr std::time_t k_mtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Only the Ranges kind carries ranges to check; other kinds pass untouched.
void checkRanges(const http::RangeRequest& ranges, uint64_t size) {
  if (ranges.kind != http::RangeRequest::Kind::Ranges) return;
  FUZZ_CHECK(!ranges.ranges.empty());
  for (const http::ByteRange& r : ranges.ranges) {
    FUZZ_CHECK(r.length > 0);
    FUZZ_CHECK(r.first < size);
    // Compares by subtraction because first + length could wrap around in 64 bits. The check above
    // keeps size - first from wrapping; with size 10 and first 4, the length may be at most 6.
    FUZZ_CHECK(r.length <= size - r.first);
  }
}

// The whole text has to be one decimal number: empty text, a sign, trailing characters or a value
// beyond 64 bits fails the check.
uint64_t number(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size());
  return v;
}

// "bytes FIRST-LAST/SIZE" inside the file; the length it gives.
uint64_t checkContentRange(std::string_view value, uint64_t size) {
  FUZZ_CHECK(value.starts_with("bytes "));
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  // The dash must come before the slash, or the length given to substr for the last position would
  // wrap around.
  FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  const uint64_t first = number(value.substr(0, dash));
  const uint64_t last = number(value.substr(dash + 1, slash - dash - 1));
  FUZZ_CHECK(number(value.substr(slash + 1)) == size);
  FUZZ_CHECK(first <= last && last < size);
  // Both ends are inclusive, hence the + 1: "bytes 2-5/10" gives 4.
  return last - first + 1;
}

// mkdtemp writes the final name into the array, which therefore has to be writable. The string is
// static because the exit handler captures nothing, and it is constructed before the handler is
// registered, so it is still alive when the handler runs.
std::string makeRoot() {
  char tmpl[] = "/tmp/kilnyard-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
  static std::string root;
  root = tmpl;
  std::atexit([] { std::filesystem::remove_all(root); });
  return root;
}

// Takes the next field from the input, so the order of calls decides which header gets which
// bytes. CR and NUL are dropped because a header value cannot hold them.
std::string headerValue(fuzz::Input& in) {
  std::string value(in.Field('\n'));
  std::erase(value, '\r');
  std::erase(value, '\0');
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = makeRoot();
  fuzz::Input in(data, size);

  // Any size for the parser alone, overflow-prone ones included.
  const uint64_t any_size = in.Uint(8);
  const uint8_t flags = in.Byte();
  const uint64_t file_size = in.Uint(3);
  const std::string range = headerValue(in);
  checkRanges(http::ParseRange(range, any_size), any_size);
  checkRanges(http::ParseRange(range, file_size), file_size);

  const std::string path = root + "/file.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, static_cast<off_t>(file_size)) == 0);
  const timespec times[2] = {{k_mtime, 0}, {k_mtime, 0}};
  // The times are set after the resize, since changing the size would update the modification time
  // again.
  FUZZ_CHECK(::futimens(fd, times) == 0);
  ::close(fd);

  http::Request req;
  req.message.method((flags & 1) ? beast_http::verb::head : beast_http::verb::get);
  req.message.target("/file.bin");
  // Without a leading slash, unlike the target; the name has no escapes, so the raw and decoded
  // forms are equal.
  req.raw_path = req.path = "file.bin";
  if (flags & 2) req.message.set(beast_http::field::range, range);
  static constexpr beast_http::field k_conditionals[] = {
      beast_http::field::if_range, beast_http::field::if_modified_since,
      beast_http::field::if_unmodified_since, beast_http::field::if_none_match,
      beast_http::field::if_match};
  for (size_t k = 0; k < std::size(k_conditionals); ++k) {
    // The value is read even when its flag is off, so that flipping a flag doesn't shift the later
    // fields. Bits 2 to 6 select the headers in array order: flags 36 (4 + 32) sets If-Range and
    // If-None-Match.
    const std::string value = headerValue(in);
    if (flags & (4 << k)) req.message.set(k_conditionals[k], value);
  }

  http::StaticTree tree;
  tree.root = root;
  const http::Reply reply = http::ServeStatic(tree, req);
  if (const auto* file = std::get_if<http::FileReply>(&reply)) {
    const unsigned status = file->header.result_int();
    FUZZ_CHECK(status == 200 || status == 206);
    uint64_t length = file->trailer.size();
    for (const auto& part : file->parts) {
      FUZZ_CHECK(part.offset <= file_size && part.length <= file_size - part.offset);
      // A part's prefix counts towards the body as well as its file bytes; the trailer was counted
      // once at the start.
      length += part.prefix.size() + part.length;
    }
    const auto declared = file->header[beast_http::field::content_length];
    // HEAD is left out because its Content-Length describes a body that is not sent.
    if (!declared.empty() && !(flags & 1)) FUZZ_CHECK(number(declared) == length);
    // With several parts, each one states its range within the body, so the header is checked only
    // for a single part.
    if (status == 206 && file->parts.size() == 1) {
      checkContentRange(file->header[beast_http::field::content_range], file_size);
    }
  } else if (const auto* res = std::get_if<http::StringResponse>(&reply)) {
    const unsigned status = res->result_int();
    FUZZ_CHECK(status == 200 || status == 206 || status == 304 || status == 412 || status == 416);
    if (status == 206) {
      const uint64_t length =
          checkContentRange((*res)[beast_http::field::content_range], file_size);
      FUZZ_CHECK(res->body().size() == length);
    }
    if (status == 416) {
      FUZZ_CHECK((*res)[beast_http::field::content_range] ==
                 "bytes */" + std::to_string(file_size));
    }
  }
  return 0;
}
