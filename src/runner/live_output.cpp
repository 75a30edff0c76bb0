/*
 * Stores a growing byte stream in blocks and hands out views into them, each with a shared owner.
 * Append fills m_head up to its limit and then m_tail, whose oldest blocks trimLocked drops;
 * offsets count from the start of the stream, so trimming shifts none of them. Read leads a reader
 * from head to omission line to tail, or parks its wake-up until the next Append or Close. One
 * mutex guards the members that change. Seal comes after Close and swaps the blocks for one
 * finished text under the same offsets.
 */
#include "runner/live_output.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/json.h"

namespace kilnyard {
namespace {

// Output is held in blocks of this size: large enough that a build printing
// one short line at a time costs few allocations, small enough that the
// slack of the last block does not matter.
constexpr size_t k_block = size_t{64} * 1024;

// With 3 MiB the head gets 1 MiB and the tail 2 MiB; with 200000 bytes each gets 100000. The
// largest value for 0 sends every append to the head, so an unlimited output has no tail and no
// gap.
uint64_t headLimitFor(uint64_t max_output) {
  if (max_output == 0) return std::numeric_limits<uint64_t>::max();
  return std::min(LiveOutput::k_head_limit, max_output / 2);
}

// The chunk of `chunks` (sorted, contiguous) holding offset `pos`.
template <class Chunks>
auto chunkAt(Chunks& chunks, uint64_t pos) {
  // The chunk before the first one that starts after `pos` is the candidate: for starts 0 and
  // 65536, `pos` 70000 gives the second. `pos` may still lie past its bytes, which gather checks.
  auto it = std::upper_bound(chunks.begin(), chunks.end(), pos,
                             [](uint64_t p, const auto& c) { return p < c.start; });
  return it == chunks.begin() ? chunks.end() : std::prev(it);
}

// Pieces of `chunks` from `pos` until `max` bytes are gathered or the chunks
// end; moves `pos` on.
template <class Chunks>
void gather(const Chunks& chunks, uint64_t& pos, size_t max, std::vector<LiveOutput::Piece>& pieces,
            size_t& gathered) {
  for (auto it = chunkAt(chunks, pos); it != chunks.end() && gathered < max; ++it) {
    // The subtraction below relies on this check, which also ends the walk at the end of the
    // stream.
    if (pos < it->start || pos >= it->start + it->size) break;
    const size_t skip = static_cast<size_t>(pos - it->start);
    const size_t n = std::min(it->size - skip, max - gathered);
    pieces.push_back({it->owner, std::string_view(it->data + skip, n)});
    pos += n;
    gathered += n;
  }
}

}  // namespace

template <class Chunks>
void LiveOutput::appendTo(Chunks& chunks, std::string_view& data, uint64_t& total, uint64_t room) {
  Chunk* last = chunks.empty() ? nullptr : &chunks.back();
  if (!last || last->size == last->capacity) {
    // `room` makes the last head block end exactly at the limit: a limit of 100000 gives blocks of
    // 65536 and 34464 bytes, and the tail starts at 100000.
    const size_t capacity = static_cast<size_t>(std::min<uint64_t>(k_block, room));
    std::shared_ptr<char[]> block(new char[capacity]);
    Chunk chunk;
    chunk.start = total;
    chunk.capacity = capacity;
    chunk.data = block.get();
    chunk.owner = std::move(block);
    chunks.push_back(std::move(chunk));
    last = &chunks.back();
  }
  const size_t n = std::min(data.size(), last->capacity - last->size);
  // Writes past `size`, where no piece handed out so far reaches, so readers may go on using the
  // earlier bytes of this block without the lock.
  std::memcpy(last->data + last->size, data.data(), n);
  last->size += n;
  total += n;
  data.remove_prefix(n);
}

LiveOutput::LiveOutput(uint64_t max_output)
    : m_max(max_output),
      m_head_limit(headLimitFor(max_output)),
      m_tail_limit(max_output == 0 ? 0 : max_output - headLimitFor(max_output)) {}

uint64_t LiveOutput::headSize() const { return std::min(m_total, m_head_limit); }

// With a limit of 10, head and tail get 5 each. At a total of 12, 7 bytes follow the head, so the
// tail starts at 7 and 2 bytes are left out. At 10 the result equals headSize, which means no gap.
uint64_t LiveOutput::keptStart() const {
  const uint64_t head = headSize();
  if (m_tail_limit == 0 || m_total - head <= m_tail_limit) return head;
  return m_total - m_tail_limit;
}

// A newline stands in for an empty head, so that omissionLine puts none in front.
char LiveOutput::lastHeadByte() const {
  if (m_head.empty() || m_head.back().size == 0) return '\n';
  return m_head.back().data[m_head.back().size - 1];
}

std::string LiveOutput::omissionLine(uint64_t left_out, char last) {
  std::string line = last == '\n' ? "" : "\n";
  line.push_back('[');
  line.append(std::to_string(left_out));
  line.append(" bytes of output left out]\n");
  return line;
}

uint64_t LiveOutput::Size() const {
  std::lock_guard lock(m_mutex);
  return m_total;
}

void LiveOutput::Append(std::string_view data) {
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed || data.empty()) return;
    // Taken now because appendTo shortens `data` to nothing.
    const char last_byte = data.back();
    while (!data.empty()) {
      if (m_total < m_head_limit) {
        appendTo(m_head, data, m_total, m_head_limit - m_total);
      } else {
        appendTo(m_tail, data, m_total, k_block);
      }
    }
    m_last = last_byte;
    trimLocked();
    // Swapping the list out under the lock means each wake-up runs once and Forget no longer finds
    // it. The calls follow after unlocking, so they hold up no reader.
    waiters.swap(m_waiters);
  }
  for (auto& waiter : waiters) waiter.second();
}

// The lock is free between the look at m_last and the Append; that is sound because one thread
// does all the appending.
void LiveOutput::AppendLine(std::string_view line) {
  std::string text;
  {
    std::lock_guard lock(m_mutex);
    if (m_last != '\n') text.push_back('\n');
  }
  text.append(line);
  text.push_back('\n');
  Append(text);
}

// Whole blocks go, so the front one may start before keptStart. With head and tail limits of
// 100000 and a total of 270000, the tail must reach back to 170000: the block ending at 165536
// goes, the one ending at 231072 stays.
void LiveOutput::trimLocked() {
  if (m_tail_limit == 0) return;
  const uint64_t keep = keptStart();
  // The growing block always stays: it ends at m_total.
  while (m_tail.size() > 1 && m_tail.front().start + m_tail.front().size <= keep) {
    m_tail.pop_front();
  }
}

void LiveOutput::Close() {
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters;
  {
    std::lock_guard lock(m_mutex);
    // Read tests this under the same lock, so a reader either sees the end or is already in the
    // list taken here.
    m_closed = true;
    waiters.swap(m_waiters);
  }
  for (auto& waiter : waiters) waiter.second();
}

std::string LiveOutput::Kept(std::string_view prefix) const { return kept(prefix, false); }

std::string LiveOutput::Stored(std::string_view prefix) const { return kept(prefix, true); }

std::string LiveOutput::kept(std::string_view prefix, bool escaped) const {
  std::lock_guard lock(m_mutex);
  const uint64_t head = headSize();
  const uint64_t keep = keptStart();
  std::string first;
  first.reserve(head);
  for (const Chunk& c : m_head) first.append(c.data, c.size);
  std::string last;
  last.reserve(m_total - keep);
  for (const Chunk& c : m_tail) {
    if (c.start + c.size <= keep) continue;
    const size_t skip = c.start < keep ? static_cast<size_t>(keep - c.start) : 0;
    last.append(c.data + skip, c.size - skip);
  }
  std::string_view kept_first = first;
  std::string_view kept_last = last;
  uint64_t left_out = keep - head;
  // The limit holds for the output as the build log stores it too, where a
  // control byte takes six: more of the middle goes when it must.
  if (escaped && m_max > 0) {
    const size_t prefix_size = JsonEscapedSize(prefix);
    // The line takes at most 49 bytes with a 20-digit count, which leaves space for its escaped
    // newlines.
    const size_t marker_room = 64;
    if (prefix_size + JsonEscapedSize(first) + JsonEscapedSize(last) + marker_room > m_max) {
      // With a limit of 1000 and a prefix of 36, `room` is 900: the first part gets up to 450, and
      // the last part whatever the first did not use.
      const size_t room = m_max > prefix_size + marker_room ? m_max - prefix_size - marker_room : 0;
      kept_first = kept_first.substr(0, JsonFittingPrefix(kept_first, room / 2));
      const size_t first_size = JsonEscapedSize(kept_first);
      kept_last =
          kept_last.substr(kept_last.size() - JsonFittingSuffix(kept_last, room - first_size));
      left_out = m_total - kept_first.size() - kept_last.size();
    }
  }
  // Not lastHeadByte, since the cut above may have moved the end of the first part.
  const char before = kept_first.empty() ? '\n' : kept_first.back();
  const std::string marker = left_out > 0 ? omissionLine(left_out, before) : "";
  std::string out;
  out.reserve(prefix.size() + kept_first.size() + marker.size() + kept_last.size());
  out.append(prefix);
  out.append(kept_first);
  out.append(marker);
  out.append(kept_last);
  return out;
}

void LiveOutput::Seal(std::shared_ptr<const std::string> text, size_t prefix_size) {
  std::lock_guard lock(m_mutex);
  if (!text || !m_closed || m_sealed) return;
  const uint64_t head = headSize();
  const uint64_t keep = keptStart();
  const uint64_t tail = m_total - keep;
  const size_t marker = keep > head ? omissionLine(keep - head, lastHeadByte()).size() : 0;
  // Only the text that Kept made can stand in for the chunks.
  if (text->size() != prefix_size + head + marker + tail) return;
  // The cast only fits the type of Chunk::data: appendTo is the one writer through it, and Append
  // returns early once closed.
  char* base = const_cast<char*>(text->data()) + prefix_size;
  std::vector<Chunk> new_head;
  std::deque<Chunk> new_tail;
  if (head > 0) new_head.push_back({0, static_cast<size_t>(head), 0, text, base});
  if (tail > 0) {
    new_tail.push_back({keep, static_cast<size_t>(tail), 0, text, base + head + marker});
  }
  // Pieces already handed out own their old blocks, so these outlive the swap for as long as a
  // reader needs them.
  m_head.swap(new_head);
  m_tail.swap(new_tail);
  m_sealed_marker = std::string_view(base + head, marker);
  m_sealed_owner = std::move(text);
  m_sealed = true;
}

LiveOutput::ReadResult LiveOutput::Read(uint64_t& pos, size_t max, std::function<void()> wake) {
  ReadResult result;
  std::lock_guard lock(m_mutex);
  const uint64_t head = headSize();
  size_t gathered = 0;
  if (pos < head) {
    gather(m_head, pos, max, result.pieces, gathered);
    // A first part that runs straight on into the rest.
    if (pos == head && !m_tail.empty() && m_tail.front().start == head) {
      gather(m_tail, pos, max, result.pieces, gathered);
    }
    result.state = ReadState::Data;
    return result;
  }
  const uint64_t tail_start = m_tail.empty() ? m_total : m_tail.front().start;
  if (pos < tail_start) {
    if (pos != head) {
      result.state = ReadState::Behind;
      return result;
    }
    // On to where the kept last part starts, as in the record.
    const uint64_t keep = keptStart();
    if (m_sealed) {
      result.pieces.push_back({m_sealed_owner, m_sealed_marker});
    } else {
      auto line = std::make_shared<const std::string>(omissionLine(keep - head, lastHeadByte()));
      result.pieces.push_back({line, *line});
    }
    pos = keep;
    result.state = ReadState::Data;
    return result;
  }
  if (pos < m_total) {
    gather(m_tail, pos, max, result.pieces, gathered);
    result.state = ReadState::Data;
    return result;
  }
  if (m_closed) {
    result.state = ReadState::End;
    return result;
  }
  // Registered under the lock that found nothing new, so no Append can slip in between and leave
  // the reader asleep. Numbers start at 1, so 0 names no waiter.
  result.waiter = ++m_last_waiter;
  m_waiters.emplace_back(result.waiter, std::move(wake));
  result.state = ReadState::Waiting;
  return result;
}

std::function<void()> LiveOutput::Forget(uint64_t waiter) {
  std::lock_guard lock(m_mutex);
  for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it) {
    if (it->first == waiter) {
      std::function<void()> wake = std::move(it->second);
      m_waiters.erase(it);
      return wake;
    }
  }
  return {};
}

}  // namespace kilnyard
