// A build's output while it grows: appended by the build's thread and read at
// the same time by any number of readers, who share its memory instead of
// copying it, with its size bounded by keeping only the first and the last
// part of a long output.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kilnyard {

class LiveOutput {
 public:
  // The part of the output kept from its start when it is trimmed.
  static constexpr uint64_t k_head_limit = uint64_t{1} << 20;

  // Keeps at most `max_output` bytes (0: everything): the first
  // min(k_head_limit, max_output / 2) and the last rest.
  explicit LiveOutput(uint64_t max_output);
  LiveOutput(const LiveOutput&) = delete;
  LiveOutput& operator=(const LiveOutput&) = delete;

  // --- The build's side; one thread only.

  // Add `data` at the end, and wake the readers waiting for it.
  void Append(std::string_view data);
  // Add `line` on a line of its own: after a newline unless the output is
  // empty or ends with one, and followed by one.
  void AppendLine(std::string_view line);
  // No more output will come; readers end once they have read it all.
  void Close();
  // `prefix`, then the kept output: all of it, or its first part, a line
  // saying how many bytes were left out, and its last part.
  std::string Kept(std::string_view prefix) const;
  // Kept, with the limit (when set) holding for the text escaped as a JSON
  // string, as the build log stores it: more of the middle goes when the
  // escapes would make it longer (a control byte takes six bytes there).
  std::string Stored(std::string_view prefix) const;
  // Serve readers from `text` from now on, which is `prefix_size` bytes and
  // then what Kept gave, and let go of the output's own memory. After Close.
  void Seal(std::shared_ptr<const std::string> text, size_t prefix_size);

  // Bytes appended so far, kept or not.
  uint64_t Size() const;

  // --- Readers' side; any thread.

  // Bytes that a reader may send without copying; `owner` keeps them alive.
  struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view data;
  };
  enum class ReadState {
    Data,     // pieces hold the next bytes
    Waiting,  // nothing new yet; `wake` will be called once when there is
    End,      // everything has been read and the output is closed
    Behind,   // what comes next at the reader's offset was trimmed away
  };
  struct ReadResult {
    ReadState state = ReadState::Waiting;
    std::vector<Piece> pieces;
    // When Waiting: names the kept `wake` for Forget.
    uint64_t waiter = 0;
  };
  // Up to about `max` bytes from the reader's offset `pos` (0 at the start),
  // which is moved past them. A reader that reaches the left-out middle of a
  // trimmed output right after the first part gets the line that says so
  // and goes on with the last part. When Waiting, `wake` is kept and called
  // exactly once, from the build's thread, as soon as Read would answer
  // something else; it must not call back into this object.
  ReadResult Read(uint64_t& pos, size_t max, std::function<void()> wake);
  // Drop the kept `wake` of the Read that answered Waiting with `waiter`, and
  // give it back, so that a reader that goes away need not wait for output;
  // empty when it was called already (or is being called).
  std::function<void()> Forget(uint64_t waiter);

 private:
  // A run of bytes at stream offset `start`, read from `data` and kept
  // alive by `owner`. Only the last one grows, and only past `size`, so that
  // readers may read the first `size` bytes outside the lock.
  struct Chunk {
    uint64_t start = 0;
    size_t size = 0;
    size_t capacity = 0;
    std::shared_ptr<const void> owner;
    char* data = nullptr;
  };
  // Add from the front of `data` to the last chunk of `chunks`, or to a new
  // one of at most `room` bytes when it is full; moves `total` on.
  template <class Chunks>
  static void appendTo(Chunks& chunks, std::string_view& data, uint64_t& total, uint64_t room);
  std::string kept(std::string_view prefix, bool escaped) const;
  uint64_t headSize() const;
  // Where the kept last part starts.
  uint64_t keptStart() const;
  // The line that stands for `left_out` bytes, after a first part that ends
  // with `last` (a newline is put in front when it is not one).
  static std::string omissionLine(uint64_t left_out, char last);
  char lastHeadByte() const;
  void trimLocked();

  const uint64_t m_max;         // 0: no limit
  const uint64_t m_head_limit;  // UINT64_MAX: no limit, all is head
  const uint64_t m_tail_limit;

  mutable std::mutex m_mutex;
  // The first part, then what is held of the rest; m_tail is contiguous.
  std::vector<Chunk> m_head;
  std::deque<Chunk> m_tail;
  uint64_t m_total = 0;
  char m_last = '\n';  // the last byte appended
  bool m_closed = false;
  // After Seal: the omission line inside the sealed text.
  std::shared_ptr<const void> m_sealed_owner;
  std::string_view m_sealed_marker;
  bool m_sealed = false;
  std::vector<std::pair<uint64_t, std::function<void()>>> m_waiters;
  uint64_t m_last_waiter = 0;
};

}  // namespace kilnyard
