#include "store/db_codec.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/escape.h"
#include "util/json.h"
#include "util/text.h"

namespace kilnyard {

// ---------------------------------------------------------------------------
// Encoding

namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(end - buf));
}

void appendTime(std::string& out, TimePoint t) {
  out.push_back('"');
  AppendRFC3339(out, t);
  out.push_back('"');
}

void appendOptionalTime(std::string& out, const std::optional<TimePoint>& t) {
  if (t) {
    appendTime(out, *t);
  } else {
    out.append("null");
  }
}

void appendCommit(std::string& out, const Commit& c) {
  out.append("{\n      \"Hash\": ");
  AppendJsonString(out, c.Hash);
  out.append(",\n      \"Time\": ");
  appendTime(out, c.Time);
  out.append(",\n      \"Message\": ");
  AppendJsonString(out, c.Message);
  out.append(",\n      \"Author\": ");
  AppendJsonString(out, c.Author);
  out.append(",\n      \"Tags\": ");
  if (!c.Tags) {
    out.append("null");
  } else if (c.Tags->empty()) {
    out.append("[]");
  } else {
    out.append("[");
    for (size_t i = 0; i < c.Tags->size(); ++i) {
      out.append(i ? ",\n        " : "\n        ");
      AppendJsonString(out, (*c.Tags)[i]);
    }
    out.append("\n      ]");
  }
  out.append("\n    }");
}

// Where the encoder writes: a string that is handed on in pieces when a
// writer is given, so that a huge log never sits in memory twice.
struct Out {
  explicit Out(std::string& text_, const std::function<Status(std::string_view)>* write_ = nullptr,
               size_t piece_ = 0)
      : text(text_), write(write_), piece(piece_) {}

  std::string& text;
  const std::function<Status(std::string_view)>* write = nullptr;
  size_t piece = 0;
  Status status;
  // Whether a string written in slices has had its opening quote.
  bool quoted = false;
  // Which keys each record holds.
  BuildForm form = BuildForm::Database;

  void flushIfFull() {
    if (write && status && text.size() >= piece) flush();
  }
  void flush() {
    if (!write || !status) return;
    status = (*write)(text);
    text.clear();
  }
  // A JSON string that may be long: written in slices cut before an ASCII
  // byte, so that no multi-byte form is split and the result is the same as
  // in one go.
  void string(std::string_view s) {
    while (write && s.size() > piece) {
      size_t cut = piece;
      while (cut < s.size() && static_cast<unsigned char>(s[cut]) >= 0x80) ++cut;
      if (cut >= s.size()) break;
      appendStringBody(s.substr(0, cut));
      s.remove_prefix(cut);
      flushIfFull();
    }
    appendStringBody(s);
    text.push_back('"');
  }

  // AppendJsonString without its closing quote, opening it on first use.
  void appendStringBody(std::string_view s) {
    const size_t at = text.size();
    AppendJsonString(text, s);
    text.pop_back();                // the closing quote
    if (quoted) text.erase(at, 1);  // the opening quote of a later slice
    quoted = true;
  }
};

void appendBuild(Out& o, const Build& b) {
  std::string& out = o.text;
  out.append("{\n    \"ID\": ");
  appendInt(out, b.ID);
  out.append(",\n    \"Commit\": ");
  if (b.Commit) {
    appendCommit(out, *b.Commit);
  } else {
    out.append("null");
  }
  out.append(",\n    \"Branch\": ");
  AppendJsonString(out, b.Branch);
  out.append(",\n    \"CreatedAt\": ");
  appendTime(out, b.CreatedAt);
  out.append(",\n    \"StatusCode\": ");
  appendInt(out, b.StatusCode);
  if (o.form != BuildForm::ApiSummary) {
    out.append(",\n    \"Stdout\": ");
    Out slices(out, o.write, o.piece);
    slices.string(b.Stdout);
    if (!slices.status) o.status = slices.status;
  }
  out.append(",\n    \"BuildPath\": ");
  AppendJsonString(out, b.BuildPath);
  out.append(",\n    \"ArtifactPath\": ");
  AppendJsonString(out, b.ArtifactPath);
  out.append(",\n    \"Slug\": ");
  AppendJsonString(out, b.Slug);
  out.append(",\n    \"CommitTime\": ");
  appendOptionalTime(out, b.CommitTime);
  out.append(",\n    \"StartedAt\": ");
  appendOptionalTime(out, b.StartedAt);
  out.append(",\n    \"StoppedAt\": ");
  appendOptionalTime(out, b.StoppedAt);
  out.append(",\n    \"Duration\": ");
  if (b.Duration) {
    appendInt(out, b.Duration->count());
  } else {
    out.append("null");
  }
  if (o.form != BuildForm::Database) {
    out.append(",\n    \"Status\": \"");
    out.append(StatusName(StatusOf(b)));
    out.push_back('"');
  }
  out.append("\n  }");
}

void encode(Out& o, const BuildList& builds) {
  std::string& out = o.text;
  if (builds.empty()) {
    out.append("[]");
    o.flush();
    return;
  }
  // A null entry cannot be written as a build; it stands for the zero record.
  static const Build k_zero{};
  if (!o.write) {
    size_t estimate = out.size() + 2;
    for (const auto& b : builds) {
      if (!b) continue;
      const size_t output = o.form == BuildForm::ApiSummary ? 0 : b->Stdout.size();
      estimate += 700 + output + output / 8 + b->Branch.size() * 2 + b->BuildPath.size() +
                  b->ArtifactPath.size() + b->Slug.size();
      if (b->Commit) estimate += b->Commit->Message.size() + b->Commit->Author.size();
    }
    out.reserve(estimate);
  }
  out.append("[");
  for (size_t i = 0; i < builds.size() && o.status; ++i) {
    out.append(i ? ",\n  " : "\n  ");
    appendBuild(o, builds[i] ? *builds[i] : k_zero);
    o.flushIfFull();
  }
  out.append("\n]");
  o.flush();
}

}  // namespace

void EncodeBuildsInto(std::string& out, const BuildList& builds, BuildForm form) {
  Out o(out);
  o.form = form;
  encode(o, builds);
}

Status EncodeBuildsTo(const BuildList& builds, std::string& buffer, size_t piece,
                      const std::function<Status(std::string_view)>& write) {
  buffer.clear();
  Out o(buffer, &write, std::max<size_t>(piece, 1));
  encode(o, builds);
  return o.status;
}

void EncodeBuildInto(std::string& out, const Build& build, BuildForm form) {
  std::string element;
  Out o(element);
  o.form = form;
  appendBuild(o, build);
  // Written as an array element, one level deeper. Every newline in it is
  // followed by that level's two spaces (strings carry theirs escaped), so
  // dropping them lifts the object to the top level.
  out.reserve(out.size() + element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    out.push_back(element[i]);
    if (element[i] == '\n') i += 2;
  }
}

std::string EncodeBuilds(const BuildList& builds) {
  std::string out;
  EncodeBuildsInto(out, builds);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

enum class BuildField {
  ID,
  Commit,
  Branch,
  CreatedAt,
  StatusCode,
  Stdout,
  BuildPath,
  ArtifactPath,
  Slug,
  CommitTime,
  StartedAt,
  StoppedAt,
  Duration,
  None,
};

constexpr std::string_view k_build_keys[] = {
    "ID",           "Commit", "Branch",     "CreatedAt", "StatusCode", "Stdout",   "BuildPath",
    "ArtifactPath", "Slug",   "CommitTime", "StartedAt", "StoppedAt",  "Duration",
};

enum class CommitField { Hash, Time, Message, Author, Tags, None };

constexpr std::string_view k_commit_keys[] = {"Hash", "Time", "Message", "Author", "Tags"};

// Index of the field named by `key` in `names` (size() when none), and
// whether it matched exactly.
template <size_t N>
size_t matchKey(const std::string_view (&names)[N], std::string_view key, bool& exact) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) {
      exact = true;
      return i;
    }
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFold(names[i], key)) {
      exact = false;
      return i;
    }
  }
  return N;
}

// Handler of the decoder's events that fills records as the parser goes, so
// that the large output strings are moved, never copied into a tree first.
class BuildsReader {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;

  BuildList builds;
  std::string error;

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Bool); }
  bool number_integer(number_integer_t v) {
    m_int = v;
    return scalar(Kind::Int);
  }
  bool number_unsigned(number_unsigned_t v) {
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return scalar(Kind::BigInt);
    m_int = int64_t(v);
    return scalar(Kind::Int);
  }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::Float); }
  bool string(string_t& v) {
    m_str = &v;
    return scalar(Kind::String);
  }

  bool start_object(std::size_t) {
    if (enterSkipped()) return true;
    switch (m_ctx) {
      case Ctx::Top:
        return fail("database: want a JSON array of builds, got object");
      case Ctx::Builds:
        m_build = std::make_shared<Build>();
        m_build_exact = 0;
        m_bfield = BuildField::None;
        m_ctx = Ctx::Build;
        return true;
      case Ctx::Build:
        if (m_bfield != BuildField::Commit) return wrongType("object");
        m_build->Commit.emplace();
        m_commit_exact = 0;
        m_cfield = CommitField::None;
        m_ctx = Ctx::Commit;
        return true;
      case Ctx::Commit:
        return wrongType("object");
      case Ctx::Tags:
        return fail(where("Tags") + "want string elements, got object");
      case Ctx::Done:
        return fail("database: extra value");
    }
    return false;
  }

  bool end_object() {
    if (m_skip > 0) {
      --m_skip;
      return true;
    }
    if (m_ctx == Ctx::Build) {
      builds.push_back(std::move(m_build));
      m_ctx = Ctx::Builds;
    } else if (m_ctx == Ctx::Commit) {
      m_ctx = Ctx::Build;
      m_bfield = BuildField::None;
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (enterSkipped()) return true;
    switch (m_ctx) {
      case Ctx::Top:
        m_ctx = Ctx::Builds;
        return true;
      case Ctx::Builds:
        return fail(where() + "want an object, got array");
      case Ctx::Build:
        return wrongType("array");
      case Ctx::Commit:
        if (m_cfield != CommitField::Tags) return wrongType("array");
        m_build->Commit->Tags.emplace();
        m_ctx = Ctx::Tags;
        return true;
      case Ctx::Tags:
        return fail(where("Tags") + "want string elements, got array");
      case Ctx::Done:
        return fail("database: extra value");
    }
    return false;
  }

  bool end_array() {
    if (m_skip > 0) {
      --m_skip;
      return true;
    }
    if (m_ctx == Ctx::Builds) {
      m_ctx = Ctx::Done;
    } else if (m_ctx == Ctx::Tags) {
      m_ctx = Ctx::Commit;
      m_cfield = CommitField::None;
    }
    return true;
  }

  bool key(string_t& k) {
    if (m_skip > 0) return true;
    bool exact = false;
    if (m_ctx == Ctx::Build) {
      const size_t i = matchKey(k_build_keys, k, exact);
      m_bfield = BuildField(i);
      m_skip_value = !accept(m_build_exact, i, std::size(k_build_keys), exact);
    } else if (m_ctx == Ctx::Commit) {
      const size_t i = matchKey(k_commit_keys, k, exact);
      m_cfield = CommitField(i);
      m_skip_value = !accept(m_commit_exact, i, std::size(k_commit_keys), exact);
    }
    return true;
  }

 private:
  enum class Ctx { Top, Builds, Build, Commit, Tags, Done };
  enum class Kind { Null, Bool, Int, BigInt, Float, String, Other };

  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return "boolean";
      case Kind::Int:
        return "integer";
      case Kind::BigInt:
        return "integer out of range";
      case Kind::Float:
        return "number with fraction or exponent";
      case Kind::String:
        return "string";
      case Kind::Other:
        return "binary";
    }
    return "value";
  }

  // Whether a value for field `i` is taken: an exact key is never overridden
  // by one that only matches without regard to case.
  static bool accept(uint32_t& exact_mask, size_t i, size_t n, bool exact) {
    if (i >= n) return false;
    const uint32_t bit = uint32_t(1) << i;
    if (exact) {
      exact_mask |= bit;
      return true;
    }
    return (exact_mask & bit) == 0;
  }

  // A container that is the value of an ignored key: skip all of it.
  bool enterSkipped() {
    if (m_skip > 0) {
      ++m_skip;
      return true;
    }
    if (m_skip_value) {
      m_skip_value = false;
      m_skip = 1;
      return true;
    }
    return false;
  }

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  std::string where(std::string_view field = {}) const {
    std::string w = "build " + std::to_string(builds.size());
    if (!field.empty()) {
      w += " field \"";
      if (m_ctx == Ctx::Commit || m_ctx == Ctx::Tags) w += "Commit.";
      w += field;
      w += '"';
    }
    w += ": ";
    return w;
  }

  std::string_view currentField() const {
    if (m_ctx == Ctx::Commit && m_cfield != CommitField::None) {
      return k_commit_keys[size_t(m_cfield)];
    }
    if (m_ctx == Ctx::Build && m_bfield != BuildField::None) {
      return k_build_keys[size_t(m_bfield)];
    }
    return {};
  }

  bool wrongType(std::string_view got) {
    std::string_view want;
    if (m_ctx == Ctx::Commit) {
      want = m_cfield == CommitField::Tags   ? "array of strings or null"
             : m_cfield == CommitField::Time ? "RFC 3339 time string"
                                             : "string";
    } else {
      switch (m_bfield) {
        case BuildField::ID:
        case BuildField::StatusCode:
        case BuildField::Duration:
          want = "integer";
          break;
        case BuildField::Commit:
          want = "object or null";
          break;
        case BuildField::CreatedAt:
        case BuildField::CommitTime:
        case BuildField::StartedAt:
        case BuildField::StoppedAt:
          want = "RFC 3339 time string";
          break;
        default:
          want = "string";
          break;
      }
    }
    std::string msg = where(currentField());
    msg += "want ";
    msg += want;
    msg += ", got ";
    msg += got;
    return fail(std::move(msg));
  }

  bool setInt(Kind k, int64_t& field) {
    if (k == Kind::Null) return true;
    if (k != Kind::Int) return wrongType(kindName(k));
    field = m_int;
    return true;
  }

  bool setString(Kind k, std::string& field) {
    if (k == Kind::Null) return true;
    if (k != Kind::String) return wrongType(kindName(k));
    field = std::move(*m_str);
    return true;
  }

  bool setTime(Kind k, TimePoint& field) {
    if (k == Kind::Null) return true;
    if (k != Kind::String) return wrongType(kindName(k));
    auto t = ParseRFC3339(*m_str);
    if (!t) return fail(where(currentField()) + t.error());
    field = *t;
    return true;
  }

  bool setOptionalTime(Kind k, std::optional<TimePoint>& field) {
    if (k == Kind::Null) {
      field.reset();
      return true;
    }
    TimePoint t{};
    if (!setTime(k, t)) return false;
    field = t;
    return true;
  }

  bool scalar(Kind k) {
    if (m_skip > 0) return true;
    if (m_skip_value) {
      m_skip_value = false;
      return true;
    }
    switch (m_ctx) {
      case Ctx::Top:
        return fail(std::string("database: want a JSON array of builds, got ") + kindName(k));
      case Ctx::Builds:
        return fail(where() + "want an object, got " + kindName(k));
      case Ctx::Build:
        return buildValue(k);
      case Ctx::Commit:
        return commitValue(k);
      case Ctx::Tags:
        if (k == Kind::Null) {
          m_build->Commit->Tags->emplace_back();
          return true;
        }
        if (k != Kind::String) {
          return fail(where("Tags") + "want string elements, got " + kindName(k));
        }
        m_build->Commit->Tags->push_back(std::move(*m_str));
        return true;
      case Ctx::Done:
        return fail("database: extra value");
    }
    return false;
  }

  bool buildValue(Kind k) {
    Build& b = *m_build;
    switch (m_bfield) {
      case BuildField::ID:
        return setInt(k, b.ID);
      case BuildField::Commit:
        if (k != Kind::Null) return wrongType(kindName(k));
        b.Commit.reset();
        return true;
      case BuildField::Branch:
        return setString(k, b.Branch);
      case BuildField::CreatedAt:
        return setTime(k, b.CreatedAt);
      case BuildField::StatusCode:
        return setInt(k, b.StatusCode);
      case BuildField::Stdout:
        return setString(k, b.Stdout);
      case BuildField::BuildPath:
        return setString(k, b.BuildPath);
      case BuildField::ArtifactPath:
        return setString(k, b.ArtifactPath);
      case BuildField::Slug:
        return setString(k, b.Slug);
      case BuildField::CommitTime:
        return setOptionalTime(k, b.CommitTime);
      case BuildField::StartedAt:
        return setOptionalTime(k, b.StartedAt);
      case BuildField::StoppedAt:
        return setOptionalTime(k, b.StoppedAt);
      case BuildField::Duration: {
        if (k == Kind::Null) {
          b.Duration.reset();
          return true;
        }
        int64_t n = 0;
        if (!setInt(k, n)) return false;
        b.Duration = Nanos{n};
        return true;
      }
      case BuildField::None:
        return true;
    }
    return true;
  }

  bool commitValue(Kind k) {
    Commit& c = *m_build->Commit;
    switch (m_cfield) {
      case CommitField::Hash:
        return setString(k, c.Hash);
      case CommitField::Time:
        return setTime(k, c.Time);
      case CommitField::Message:
        return setString(k, c.Message);
      case CommitField::Author:
        return setString(k, c.Author);
      case CommitField::Tags:
        if (k != Kind::Null) return wrongType(kindName(k));
        c.Tags.reset();
        return true;
      case CommitField::None:
        return true;
    }
    return true;
  }

  Ctx m_ctx = Ctx::Top;
  std::shared_ptr<Build> m_build;
  BuildField m_bfield = BuildField::None;
  CommitField m_cfield = CommitField::None;
  uint32_t m_build_exact = 0;
  uint32_t m_commit_exact = 0;
  int m_skip = 0;
  bool m_skip_value = false;
  int64_t m_int = 0;
  string_t* m_str = nullptr;
};

}  // namespace

namespace {

// The bytes of the database, all in memory or read from a file piece by
// piece, so that a large file never has to be held whole.
class Input {
 public:
  explicit Input(std::string_view text)
      : m_start(text.data()), m_p(text.data()), m_end(text.data() + text.size()) {}
  Input(const ReadSome& read, size_t chunk) : m_read(&read), m_buf(chunk) {
    m_start = m_p = m_end = m_buf.data();
  }

  const char*& p() { return m_p; }
  const char* end() const { return m_end; }
  // Bytes consumed so far, for messages.
  size_t offset() const { return m_consumed + size_t(m_p - m_start); }
  const std::string& readError() const { return m_read_error; }

  // At least `n` bytes from p() on, unless the input ends first; returns
  // how many there are. Reads only when fewer are buffered.
  size_t ensure(size_t n) {
    while (size_t(m_end - m_p) < n && refill()) {
    }
    return size_t(m_end - m_p);
  }

 private:
  // Keep the unread bytes and read more after them; false at the end.
  bool refill() {
    if (!m_read || m_eof) return false;
    const size_t left = size_t(m_end - m_p);
    m_consumed += size_t(m_p - m_buf.data());
    std::memmove(m_buf.data(), m_p, left);
    auto got = (*m_read)(m_buf.data() + left, m_buf.size() - left);
    if (!got) {
      m_read_error = got.error();
      m_eof = true;
    } else if (*got == 0) {
      m_eof = true;
    }
    const size_t n = got ? *got : 0;
    m_p = m_buf.data();
    m_end = m_buf.data() + left + n;
    return n > 0;
  }

  const ReadSome* m_read = nullptr;
  std::vector<char> m_buf;
  const char* m_start = nullptr;  // where offsets count from in the buffer
  const char* m_p = nullptr;
  const char* m_end = nullptr;
  size_t m_consumed = 0;  // bytes read before m_buf's start (file input)
  bool m_eof = false;
  std::string m_read_error;
};

// Offset of the first byte in [p, end) that ends a plain run of string
// characters: a quote, a backslash, a control character or a byte >= 0x80.
size_t stringPlainPrefix(const char* p, const char* end) {
  const char* q = p;
#ifdef __SSE2__
  // As signed bytes, controls and every byte >= 0x80 are below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - q >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i m = _mm_cmplt_epi8(x, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return size_t(q - p) + size_t(__builtin_ctz(unsigned(mask)));
    q += 16;
  }
#endif
  while (q < end) {
    const auto c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++q;
  }
  return size_t(q - p);
}

// Length of the valid UTF-8 sequence at `p` (at most `avail` bytes), or 0.
size_t utf8Valid(const unsigned char* p, size_t avail) {
  const unsigned char b0 = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < need + 1) return 0;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (p[i] < min || p[i] > max) return 0;
  }
  return need + 1;
}

// A strict JSON parser (RFC 8259) that hands its events to BuildsReader:
// iterative, so that nesting depth costs heap, not stack.
class Decoder {
 public:
  Decoder(Input& in, BuildsReader& reader) : m_in(in), m_reader(reader) {}

  // True when the whole input was one valid value that the reader took;
  // otherwise the reader's error, or ours, is in `error`.
  bool Run(std::string& error) {
    const bool ok = run();
    if (!ok) {
      if (!m_in.readError().empty()) {
        error = "database: " + m_in.readError();
      } else if (!m_error.empty()) {
        error = m_error;
      } else {
        error = m_reader.error.empty() ? "database: invalid JSON" : m_reader.error;
      }
    }
    return ok;
  }

 private:
  enum class Open : uint8_t { Array, Object };

  bool syntax(std::string_view what) {
    m_error = "parse error at byte " + std::to_string(m_in.offset()) + ": " + std::string(what);
    return false;
  }

  // The next byte after white space, not consumed; -1 at the end.
  int peekToken() {
    for (;;) {
      const char*& p = m_in.p();
      while (p < m_in.end() && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
      if (p < m_in.end()) return static_cast<unsigned char>(*p);
      if (m_in.ensure(1) == 0) return -1;
    }
  }

  bool run() {
    bool need_value = true;
    for (;;) {
      if (need_value) {
        const int c = peekToken();
        if (c < 0) return syntax("unexpected end of input; expected a value");
        if (c == '{' || c == '[') {
          ++m_in.p();
          const bool object = c == '{';
          if (!(object ? m_reader.start_object(size_t(-1)) : m_reader.start_array(size_t(-1)))) {
            return false;
          }
          const int next = peekToken();
          if (next == (object ? '}' : ']')) {
            ++m_in.p();
            if (!(object ? m_reader.end_object() : m_reader.end_array())) return false;
            need_value = false;
          } else {
            m_stack.push_back(object ? Open::Object : Open::Array);
            if (object && !readKey()) return false;
            need_value = true;
          }
          continue;
        }
        if (!scalar(c)) return false;
        need_value = false;
        continue;
      }
      // A value has ended.
      if (m_stack.empty()) {
        if (peekToken() >= 0)
          return syntax("unexpected text after the value; expected end of input");
        return true;
      }
      const int c = peekToken();
      const bool object = m_stack.back() == Open::Object;
      if (c == ',') {
        ++m_in.p();
        if (object && !readKey()) return false;
        need_value = true;
      } else if (c == (object ? '}' : ']')) {
        ++m_in.p();
        m_stack.pop_back();
        if (!(object ? m_reader.end_object() : m_reader.end_array())) return false;
      } else {
        return syntax(c < 0    ? "unexpected end of input in a container"
                      : object ? "expected ',' or '}'"
                               : "expected ',' or ']'");
      }
    }
  }

  // A member's name and its colon.
  bool readKey() {
    if (peekToken() != '"') return syntax("expected a string as member name");
    ++m_in.p();
    if (!readString(m_key)) return false;
    if (peekToken() != ':') return syntax("expected ':' after member name");
    ++m_in.p();
    return m_reader.key(m_key);
  }

  bool literal(std::string_view word) {
    if (m_in.ensure(word.size()) < word.size() ||
        std::memcmp(m_in.p(), word.data(), word.size()) != 0) {
      return syntax("invalid literal");
    }
    m_in.p() += word.size();
    return true;
  }

  bool scalar(int c) {
    switch (c) {
      case '"':
        ++m_in.p();
        if (!readString(m_scratch)) return false;
        // One allocation of the exact size for the record to take over: the
        // scratch buffer keeps its capacity, so growing a long string in
        // pieces costs no reallocation, and the heap holds no cast-off
        // buffers of every size.
        m_str.assign(m_scratch);
        return m_reader.string(m_str);
      case 't':
        return literal("true") && m_reader.boolean(true);
      case 'f':
        return literal("false") && m_reader.boolean(false);
      case 'n':
        return literal("null") && m_reader.null();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return syntax("unexpected character; expected a value");
    }
  }

  bool number() {
    std::string text;
    for (;;) {
      if (m_in.ensure(1) == 0) break;
      const char c = *m_in.p();
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
        break;
      }
      if (text.size() > 400) return syntax("number too long");
      text.push_back(c);
      ++m_in.p();
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    size_t i = 0;
    auto digits = [&] {
      const size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      return i - start;
    };
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    const size_t int_start = i;
    const size_t int_digits = digits();
    if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) {
      return syntax("invalid number");
    }
    bool integer = true;
    if (i < text.size() && text[i] == '.') {
      ++i;
      if (digits() == 0) return syntax("invalid number");
      integer = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      if (digits() == 0) return syntax("invalid number");
      integer = false;
    }
    if (i != text.size()) return syntax("invalid number");
    if (integer) {
      uint64_t u = 0;
      const char* first = text.data() + int_start;
      const auto [end, ec] = std::from_chars(first, text.data() + text.size(), u);
      if (ec == std::errc() && end == text.data() + text.size()) {
        if (!negative) return m_reader.number_unsigned(u);
        if (u <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) {
          return m_reader.number_integer(int64_t(0 - u));
        }
      }
    }
    return m_reader.number_float(0.0, text);
  }

  // The rest of a string after its opening quote, into `out`.
  bool readString(std::string& out) {
    out.clear();
    for (;;) {
      const char*& p = m_in.p();
      if (p == m_in.end() && m_in.ensure(1) == 0)
        return syntax("unexpected end of input in a string");
      const size_t plain = stringPlainPrefix(p, m_in.end());
      out.append(p, plain);
      p += plain;
      if (p == m_in.end()) continue;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return syntax("control character in a string");
      const size_t avail = m_in.ensure(4);
      const size_t n = utf8Valid(reinterpret_cast<const unsigned char*>(m_in.p()), avail);
      if (n == 0) return syntax("invalid UTF-8 in a string");
      out.append(m_in.p(), n);
      m_in.p() += n;
    }
  }

  // Four hex digits at p + `at`, or -1.
  long hex4(size_t at) {
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = HexValue(m_in.p()[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool escape(std::string& out) {
    if (m_in.ensure(2) < 2) return syntax("unexpected end of input in an escape");
    const char e = m_in.p()[1];
    const char* simple = nullptr;
    switch (e) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        break;
      default:
        return syntax("invalid escape in a string");
    }
    if (simple) {
      out.push_back(*simple);
      m_in.p() += 2;
      return true;
    }
    if (m_in.ensure(6) < 6) return syntax("unexpected end of input in an escape");
    long cp = hex4(2);
    if (cp < 0) return syntax("invalid \\u escape");
    size_t used = 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone low surrogate in \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (m_in.ensure(12) < 12 || m_in.p()[6] != '\\' || m_in.p()[7] != 'u') {
        return syntax("high surrogate without low surrogate in \\u escape");
      }
      const long low = hex4(8);
      if (low < 0xDC00 || low > 0xDFFF) {
        return syntax("high surrogate without low surrogate in \\u escape");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      used = 12;
    }
    AppendUtf8(out, uint32_t(cp));
    m_in.p() += used;
    return true;
  }

  Input& m_in;
  BuildsReader& m_reader;
  std::vector<Open> m_stack;
  std::string m_scratch;  // the string being read
  std::string m_str;      // its value, handed to the reader
  std::string m_key;
  std::string m_error;
};

Result<BuildList> decode(Input& in) {
  BuildsReader reader;
  std::string error;
  if (!Decoder(in, reader).Run(error)) return Error{std::move(error)};
  return std::move(reader.builds);
}

}  // namespace

Result<BuildList> DecodeBuilds(std::string_view text) {
  Input in(text);
  return decode(in);
}

Result<BuildList> DecodeBuildsFrom(const ReadSome& read) {
  // Large enough that reads cost little, small beside the records.
  Input in(read, size_t{1} << 20);
  return decode(in);
}

}  // namespace kilnyard
