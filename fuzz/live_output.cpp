// The live-output chain under random appends, closes, seals and reads by
// several readers: every reader gets exactly the bytes appended, in order, at
// the offsets it asked for, except where the middle of a trimmed output was
// left out (a line says so) or it fell behind (it is cut off); a waiting
// reader is woken exactly once; the kept text is the whole output when it
// fits.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "runner/live_output.h"

using namespace kilnyard;

namespace {

struct Reader {
  uint64_t pos = 0;
  int wakes = 0;
  bool waiting = false;
  bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // Small limits, so that trimming happens within short inputs.
  const uint8_t limit_byte = in.Byte();
  const uint64_t max_output = limit_byte < 64 ? 0 : limit_byte * 4;
  LiveOutput out(max_output);
  std::string model;  // every byte appended
  bool closed = false;
  std::array<Reader, 3> readers;
  // How the output is cut when it grows past max_output.
  const uint64_t head_limit =
      max_output == 0 ? UINT64_MAX : std::min(LiveOutput::k_head_limit, max_output / 2);
  const uint64_t tail_limit = max_output - std::min(max_output, head_limit);
  auto trimmed = [&] { return max_output != 0 && model.size() > head_limit + tail_limit; };

  auto wokeAll = [&] {
    for (Reader& r : readers) {
      if (r.waiting) {
        FUZZ_CHECK(r.wakes == 1);
        r.waiting = false;
        r.wakes = 0;
      }
    }
  };

  while (!in.empty()) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 0:
      case 1: {  // append
        const std::string_view bytes = in.Take(in.Byte() % 96);
        out.Append(bytes);
        if (!closed && !bytes.empty()) {
          model.append(bytes);
          wokeAll();
        }
        break;
      }
      case 2: {  // a line of its own
        const std::string_view line = in.Take(in.Byte() % 32);
        out.AppendLine(line);
        if (!closed) {
          if (!model.empty() && model.back() != '\n') model.push_back('\n');
          model.append(line);
          model.push_back('\n');
          wokeAll();
        }
        break;
      }
      case 3:  // close, now and then sealed with its own kept text
        if (!closed) {
          out.Close();
          closed = true;
          wokeAll();
          if (op & 8) {
            const std::string prefix = "prefix\n";
            auto text = std::make_shared<const std::string>(out.Kept(prefix));
            out.Seal(text, prefix.size());
          }
        }
        break;
      default: {  // read
        Reader& r = readers[(op >> 3) % readers.size()];
        if (r.done || r.waiting) break;
        const size_t max = 1 + in.Byte() % 64;
        const uint64_t before = r.pos;
        LiveOutput::ReadResult got = out.Read(r.pos, max, [&r] { ++r.wakes; });
        switch (got.state) {
          case LiveOutput::ReadState::Data: {
            std::string bytes;
            for (const auto& piece : got.pieces) bytes.append(piece.data);
            FUZZ_CHECK(r.pos > before);
            const bool exact = r.pos - before == bytes.size() && r.pos <= model.size() &&
                               model.compare(before, bytes.size(), bytes) == 0;
            if (!exact) {
              // The line that stands for the left-out middle, and on to
              // where the kept last part starts.
              FUZZ_CHECK(trimmed() && before == head_limit);
              FUZZ_CHECK(bytes.ends_with(" bytes of output left out]\n"));
              FUZZ_CHECK(r.pos == model.size() - tail_limit);
            }
            break;
          }
          case LiveOutput::ReadState::Waiting:
            FUZZ_CHECK(!closed && r.pos == model.size() && got.pieces.empty());
            r.waiting = true;
            break;
          case LiveOutput::ReadState::End:
            FUZZ_CHECK(closed && r.pos == model.size());
            r.done = true;
            break;
          case LiveOutput::ReadState::Behind:
            FUZZ_CHECK(trimmed());
            r.done = true;
            break;
        }
        break;
      }
    }
    FUZZ_CHECK(out.Size() == model.size());
    for (const Reader& r : readers) FUZZ_CHECK(r.wakes <= 1);
  }
  if (max_output == 0 || model.size() <= max_output) FUZZ_CHECK(out.Kept("") == model);
  return 0;
}
