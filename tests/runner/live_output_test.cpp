#include "runner/live_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/json.h"

namespace kilnyard {
namespace {

using State = LiveOutput::ReadState;

// Everything a reader at `pos` can read now, and the state it ends in.
std::string readNow(LiveOutput& out, uint64_t& pos, State* last = nullptr) {
  std::string text;
  for (;;) {
    LiveOutput::ReadResult r = out.Read(pos, 1000, [] {});
    for (const auto& piece : r.pieces) text.append(piece.data);
    if (r.state != State::Data) {
      if (last) *last = r.state;
      return text;
    }
  }
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(LiveOutput, ReadersSeeWhatIsAppendedAndWaitForMore) {
  LiveOutput out(0);
  uint64_t pos = 0;
  State state;
  EXPECT_EQ(readNow(out, pos, &state), "");
  EXPECT_EQ(state, State::Waiting);

  int woken = 0;
  EXPECT_EQ(out.Read(pos, 1000, [&woken] { ++woken; }).state, State::Waiting);
  out.Append("first\n");
  EXPECT_EQ(woken, 1);
  out.Append("second\n");
  EXPECT_EQ(woken, 1) << "a wake is called once";
  EXPECT_EQ(readNow(out, pos, &state), "first\nsecond\n");

  // A reader that comes later starts from the first byte.
  uint64_t late = 0;
  EXPECT_EQ(readNow(out, late), "first\nsecond\n");

  EXPECT_EQ(out.Read(pos, 1000, [&woken] { ++woken; }).state, State::Waiting);
  out.AppendLine("build cancelled");
  out.Close();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(readNow(out, pos, &state), "build cancelled\n");
  EXPECT_EQ(state, State::End);
  EXPECT_EQ(out.Kept("\n"), "\nfirst\nsecond\nbuild cancelled\n");
}

// A reader that leaves while waiting takes its wake back; one already woken
// has nothing to take.
TEST(LiveOutput, ForgottenWaiterIsNotWoken) {
  LiveOutput out(0);
  uint64_t left = 0;
  uint64_t stays = 0;
  int left_woken = 0;
  int stays_woken = 0;
  const auto leaving = out.Read(left, 1000, [&left_woken] { ++left_woken; });
  const auto staying = out.Read(stays, 1000, [&stays_woken] { ++stays_woken; });
  ASSERT_EQ(leaving.state, State::Waiting);
  ASSERT_EQ(staying.state, State::Waiting);
  std::function<void()> wake = out.Forget(leaving.waiter);
  ASSERT_TRUE(wake);
  EXPECT_FALSE(out.Forget(leaving.waiter));
  out.Append("more\n");
  EXPECT_EQ(left_woken, 0);
  EXPECT_EQ(stays_woken, 1);
  EXPECT_FALSE(out.Forget(staying.waiter)) << "woken already";
  wake();
  EXPECT_EQ(left_woken, 1);
}

TEST(LiveOutput, AppendLineStartsALineOfItsOwn) {
  const struct {
    const char* before;
    const char* want;
  } cases[] = {{"", "stop\n"}, {"a\n", "a\nstop\n"}, {"a", "a\nstop\n"}};
  for (const auto& c : cases) {
    LiveOutput out(0);
    out.Append(c.before);
    out.AppendLine("stop");
    out.Close();
    EXPECT_EQ(out.Kept(""), c.want) << c.before;
  }
}

// Many small appends are gathered into few blocks; the pieces of a read are
// the blocks' own memory, shared by every reader.
TEST(LiveOutput, ReadersShareTheBlocks) {
  LiveOutput out(0);
  const std::string all = numbered(0, 20000);
  for (size_t i = 0; i < all.size(); i += 7) out.Append(std::string_view(all).substr(i, 7));
  uint64_t a = 0, b = 0;
  auto ra = out.Read(a, 1 << 20, [] {});
  auto rb = out.Read(b, 1 << 20, [] {});
  ASSERT_FALSE(ra.pieces.empty());
  EXPECT_LT(ra.pieces.size(), all.size() / 1000);
  EXPECT_EQ(ra.pieces[0].data.data(), rb.pieces[0].data.data());
  uint64_t c = 0;
  EXPECT_TRUE(readNow(out, c) == all);
}

// Past the limit the first part and the last part stay, with a line for
// what was left out between them; a reader that fell into the left-out part
// is told so, and one that comes late skips it with the same line.
TEST(LiveOutput, TrimsToTheFirstAndLastPart) {
  constexpr uint64_t k_max = uint64_t{4} * 65536;  // first part: 2 blocks, last: 2 blocks
  LiveOutput out(k_max);
  const std::string text = numbered(0, 200000);  // about 2.4 MB
  uint64_t slow = 0;
  out.Append(std::string_view(text).substr(0, 200000));
  readNow(out, slow);  // read past the first part, then stop reading
  ASSERT_GT(slow, k_max / 2);
  for (size_t i = 200000; i < text.size(); i += 4096) {
    out.Append(std::string_view(text).substr(i, 4096));
  }
  out.Close();

  State state;
  readNow(out, slow, &state);
  EXPECT_EQ(state, State::Behind);

  const std::string kept = out.Kept("\n");
  const uint64_t head = k_max / 2, tail = k_max - head;
  const uint64_t left_out = text.size() - head - tail;
  const std::string line = "[" + std::to_string(left_out) + " bytes of output left out]\n";
  const std::string first = text.substr(0, head);
  // The note starts a line of its own.
  const std::string sep = first.back() == '\n' ? "" : "\n";
  EXPECT_TRUE(kept == "\n" + first + sep + line + text.substr(text.size() - tail));

  // A reader that comes late gets the same text.
  uint64_t late = 0;
  EXPECT_TRUE(readNow(out, late, &state) == kept.substr(1));
  EXPECT_EQ(state, State::End);
}

// The stored text keeps within the limit as the build log writes it, where
// each control byte takes six bytes: more of the middle goes.
TEST(LiveOutput, StoredTextFitsTheLimitEscaped) {
  constexpr uint64_t k_max = 65536;
  LiveOutput out(k_max);
  const std::string text = "start\n" + std::string(200000, '\x01') + "\nend\n";
  for (size_t i = 0; i < text.size(); i += 1000) out.Append(std::string_view(text).substr(i, 1000));
  out.Close();
  const std::string stored = out.Stored("\n");
  EXPECT_LE(JsonEscapedSize(stored), k_max);
  EXPECT_GT(JsonEscapedSize(stored), k_max - 200);
  EXPECT_TRUE(stored.starts_with("\nstart\n\x01"));
  EXPECT_TRUE(stored.ends_with("\x01\nend\n"));
  // The note counts every byte that is not there.
  const size_t open = stored.find("\n[");
  const size_t close = stored.find(" bytes of output left out]\n");
  ASSERT_NE(close, std::string::npos);
  const uint64_t left_out = std::stoull(stored.substr(open + 2, close - open - 2));
  const size_t note = close + std::string(" bytes of output left out]\n").size() - open;
  EXPECT_EQ(stored.size() - 1 - note + left_out, text.size());

  // Lines: each newline takes two bytes escaped.
  LiveOutput lines(k_max);
  const std::string many = numbered(0, 20000);
  lines.Append(many);
  lines.Close();
  EXPECT_LE(JsonEscapedSize(lines.Stored("\n")), k_max);

  // Plain text that fits escaped is stored as kept.
  LiveOutput small(k_max);
  small.Append("a few lines\nof text\n");
  small.Close();
  EXPECT_EQ(small.Stored("\n"), small.Kept("\n"));
}

// After Seal the output's blocks are let go: readers, old and new, read the
// record's text, and get the same bytes.
TEST(LiveOutput, SealedReadersReadTheRecordsText) {
  LiveOutput out(100000);
  const std::string text = numbered(0, 50000);
  out.Append(text);
  out.Close();
  uint64_t early = 0;
  LiveOutput::ReadResult first = out.Read(early, 10, [] {});
  const std::string read_before(first.pieces.at(0).data);
  auto record = std::make_shared<const std::string>(out.Kept("\n"));
  out.Seal(record, 1);
  uint64_t late = 0;
  LiveOutput::ReadResult r = out.Read(late, 1 << 20, [] {});
  ASSERT_FALSE(r.pieces.empty());
  EXPECT_EQ(r.pieces[0].data.data(), record->data() + 1);
  EXPECT_TRUE(read_before + readNow(out, early) == record->substr(1));
  late = 0;
  EXPECT_TRUE(readNow(out, late) == record->substr(1));
  // Text that is not what Kept made is refused.
  LiveOutput other(0);
  other.Append("abc");
  other.Close();
  other.Seal(std::make_shared<const std::string>("\nxyz!"), 1);
  uint64_t pos = 0;
  EXPECT_EQ(readNow(other, pos), "abc");
}

// One writer and several readers on their own threads, each waiting for its
// wake: every reader gets every byte in order.
TEST(LiveOutput, ConcurrentReadersGetEverything) {
  LiveOutput out(0);
  const std::string text = numbered(0, 30000);
  constexpr int k_readers = 4;
  std::vector<std::string> got(k_readers);
  std::vector<std::thread> readers;
  readers.reserve(k_readers);
  for (int i = 0; i < k_readers; ++i) {
    readers.emplace_back([&out, &got, i] {
      uint64_t pos = 0;
      for (;;) {
        std::atomic<bool> woken{false};
        auto r = out.Read(pos, 5000, [&woken] { woken = true; });
        for (const auto& piece : r.pieces) got[i].append(piece.data);
        if (r.state == State::End) return;
        if (r.state == State::Waiting) {
          while (!woken) std::this_thread::yield();
        }
      }
    });
  }
  for (size_t i = 0; i < text.size(); i += 333) out.Append(std::string_view(text).substr(i, 333));
  out.Close();
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == text) << g.size() << " of " << text.size();
}

}  // namespace
}  // namespace kilnyard
