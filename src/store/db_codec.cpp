#include "store/db_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "store/field_json.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace kilnyard {

// ---------------------------------------------------------------------------
// Encoding

namespace {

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
  // When given, strings longer than `long_at` are not written: the text so
  // far goes here with the string, for the caller to escape in slices.
  std::vector<BuildsEncoder::Part>* aside = nullptr;
  size_t long_at = 0;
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
  // The interface of AppendJsonRecord's sinks.
  void String(std::string_view s) {
    if (aside && s.size() > long_at) {
      aside->push_back({std::move(text), s});
      text.clear();
      return;
    }
    if (!write || s.size() <= piece) {
      AppendJsonString(text, s);
      return;
    }
    Out slices(text, write, piece);
    slices.string(s);
    if (!slices.status) status = slices.status;
  }
  template <class Field>
  bool Keeps(const Field& field) const {
    return !(field.bulky && form == BuildForm::ApiSummary);
  }
  // The API's records end with the status their fields give.
  template <class R>
  void More(const R& record, size_t indent) {
    if constexpr (std::is_same_v<R, Build>) {
      if (form == BuildForm::Database) return;
      AppendJsonBreak(text, indent, true);
      text.append(std::string_view("\"Status\": \""));
      text.append(StatusName(StatusOf(record)));
      text.push_back('"');
    }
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

void appendBuild(Out& o, const Build& b) { AppendJsonRecord<2>(o, b); }

// About how many bytes `record` takes encoded by `o`: its strings with some
// room for escapes, and a line per field.
template <class R>
size_t sizeHint(const Out& o, const R& record) {
  size_t n = 0;
  ForEachField(FieldsOf(&record), [&](const auto& field) {
    if (!o.Keeps(field)) return;
    n += 40;
    using X = typename std::remove_cvref_t<decltype(field)>::Type;
    if constexpr (std::is_same_v<X, std::string>) {
      const size_t size = field.Of(record).size();
      n += size + size / 8;
    } else if constexpr (FieldRecord<typename OptionalValue<X>::type>) {
      const auto& value = field.Of(record);
      if constexpr (k_optional_field<X>) {
        if (value) n += sizeHint(o, *value);
      } else {
        n += sizeHint(o, value);
      }
    }
  });
  return n;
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
      if (b) estimate += sizeHint(o, *b);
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

BuildsEncoder::BuildsEncoder(BuildList builds, BuildForm form)
    : m_builds(std::move(builds)), m_form(form) {}

BuildsEncoder::BuildsEncoder(std::shared_ptr<const Build> build, BuildForm form)
    : m_builds{std::move(build)}, m_form(form), m_single(true) {}

void BuildsEncoder::split(const Build& build, size_t long_at) {
  m_parts.clear();
  m_part = 0;
  m_offset = 0;
  m_text_sent = false;
  std::string text;
  Out o(text);
  o.form = m_form;
  o.aside = &m_parts;
  o.long_at = long_at;
  appendBuild(o, build);
  m_parts.push_back({std::move(text), {}});
  if (!m_single) return;
  // Lifted to the top level as EncodeBuildInto does. A line break and its
  // indent are always written together, so they never straddle two parts.
  for (Part& part : m_parts) {
    std::string lifted;
    lifted.reserve(part.text.size());
    for (size_t i = 0; i < part.text.size(); ++i) {
      lifted.push_back(part.text[i]);
      if (part.text[i] == '\n') i += 2;
    }
    part.text = std::move(lifted);
  }
}

void BuildsEncoder::Next(std::string& out, size_t piece) {
  piece = std::max<size_t>(piece, 4);
  static const Build k_zero{};
  const size_t start = out.size();
  while (!m_done && out.size() - start < piece) {
    if (m_part < m_parts.size()) {
      Part& part = m_parts[m_part];
      if (!m_text_sent) {
        out.append(part.text);
        m_text_sent = true;
      }
      if (part.string.data() == nullptr) {
        ++m_part;
        m_text_sent = false;
        continue;
      }
      // A slice of the string, cut where no character is split: before a
      // byte that does not continue a multi-byte form, or after three that
      // do (no form has more).
      const std::string_view s = part.string;
      const size_t room = std::max<size_t>(piece - std::min(piece, out.size() - start), 4);
      size_t cut = std::min(s.size(), m_offset + room);
      for (int back = 0; back < 3 && cut < s.size() && cut > m_offset + 1 &&
                         (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80;
           ++back) {
        --cut;
      }
      const size_t at = out.size();
      AppendJsonString(out, s.substr(m_offset, cut - m_offset));
      if (m_offset > 0) out.erase(at, 1);  // the opening quote, sent already
      m_offset = cut;
      if (m_offset < s.size()) {
        out.pop_back();  // the closing quote, still to come
        continue;
      }
      ++m_part;
      m_offset = 0;
      m_text_sent = false;
      continue;
    }
    // The next record, with what goes around it.
    if (m_single) {
      if (m_next == 0 && !m_builds.empty()) {
        split(m_builds[0] ? *m_builds[0] : k_zero, piece);
        m_next = 1;
        continue;
      }
      m_done = true;
      break;
    }
    if (m_next == 0 && !m_opened) {
      m_opened = true;
      if (m_builds.empty()) {
        out.append("[]");
        m_done = true;
        break;
      }
      out.push_back('[');
    }
    if (m_next < m_builds.size()) {
      out.append(m_next ? ",\n  " : "\n  ");
      split(m_builds[m_next] ? *m_builds[m_next] : k_zero, piece);
      ++m_next;
      continue;
    }
    out.append("\n]");
    m_done = true;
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

constexpr auto k_build_keys = FieldNames(k_build_fields);
constexpr auto k_commit_keys = FieldNames(k_commit_fields);
static_assert(k_build_keys.size() < 32 && k_commit_keys.size() < 32, "field indexes below k_none");

// Index of the field named by `key` in `names` (size() when none): an exact
// name first, else one that differs only in case. Every key that names a
// field sets it, so of two keys for one field the later wins.
template <size_t N>
size_t matchKey(const std::array<std::string_view, N>& names, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (EqualFold(names[i], key)) return i;
  }
  return N;
}

template <class Field>
using TypeOf = typename std::remove_cvref_t<Field>::Type;

// What a value of a field of type X must be, for messages.
template <class X>
constexpr std::string_view wantOf() {
  if constexpr (k_optional_field<X>) {
    using V = typename X::value_type;
    if constexpr (FieldRecord<V>) {
      return "object or null";
    } else if constexpr (IsFieldList<V>::value) {
      return "array of strings or null";
    } else {
      return wantOf<V>();
    }
  } else if constexpr (std::is_integral_v<X> || std::is_same_v<X, Nanos>) {
    return "integer";
  } else if constexpr (std::is_same_v<X, TimePoint>) {
    return "RFC 3339 time string";
  } else if constexpr (IsFieldList<X>::value) {
    return "array of strings";
  } else {
    return "string";
  }
}

// Handler of the reader's events that fills records as the reader goes, so
// that the large output strings are moved, never copied into a tree first.
// Fields are found and filled through the records' field tables.
class BuildsReader final : public JsonEvents {
 public:
  BuildList builds;
  std::string error;

  bool Null() override { return scalar(Kind::Null); }
  bool Boolean(bool v) override {
    m_bool = v;
    return scalar(Kind::Bool);
  }
  bool Integer(int64_t v) override {
    m_int = v;
    return scalar(Kind::Int);
  }
  bool Unsigned(uint64_t v) override {
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return scalar(Kind::BigInt);
    m_int = int64_t(v);
    return scalar(Kind::Int);
  }
  bool Float(std::string_view) override { return scalar(Kind::Float); }
  bool String(std::string& v) override {
    m_str = &v;
    return scalar(Kind::String);
  }

  bool StartObject() override {
    if (enterSkipped()) return true;
    switch (m_ctx) {
      case Ctx::Top:
        return fail("database: want a JSON array of builds, got object");
      case Ctx::Builds:
        m_build = std::make_shared<Build>();
        m_bfield = k_none;
        m_ctx = Ctx::Build;
        return true;
      case Ctx::Build:
        m_commit = VisitField(
            k_build_fields, m_bfield, static_cast<Commit*>(nullptr),
            [&](const auto& field) -> Commit* {
              if constexpr (std::is_same_v<TypeOf<decltype(field)>, std::optional<Commit>>) {
                // A second object for the commit fills in the first.
                auto& commit = field.Of(*m_build);
                return commit ? &*commit : &commit.emplace();
              } else {
                return nullptr;
              }
            });
        if (!m_commit) return wrongType("object");
        m_commit_at = m_bfield;
        m_cfield = k_none;
        m_ctx = Ctx::Commit;
        return true;
      case Ctx::Commit:
        return wrongType("object");
      case Ctx::List:
        return fail(where(m_list_name) + "want string elements, got object");
      case Ctx::Done:
        return fail("database: extra value");
    }
    return false;
  }

  bool EndObject() override {
    if (m_skip > 0) {
      --m_skip;
      return true;
    }
    if (m_ctx == Ctx::Build) {
      builds.push_back(std::move(m_build));
      m_ctx = Ctx::Builds;
    } else if (m_ctx == Ctx::Commit) {
      m_ctx = Ctx::Build;
      m_bfield = k_none;
    }
    return true;
  }

  bool StartArray() override {
    if (enterSkipped()) return true;
    switch (m_ctx) {
      case Ctx::Top:
        m_ctx = Ctx::Builds;
        return true;
      case Ctx::Builds:
        return fail(where() + "want an object, got array");
      case Ctx::Build:
        return startList(k_build_fields, k_build_keys, m_bfield, *m_build);
      case Ctx::Commit:
        return startList(k_commit_fields, k_commit_keys, m_cfield, *m_commit);
      case Ctx::List:
        return fail(where(m_list_name) + "want string elements, got array");
      case Ctx::Done:
        return fail("database: extra value");
    }
    return false;
  }

  bool EndArray() override {
    if (m_skip > 0) {
      --m_skip;
      return true;
    }
    if (m_ctx == Ctx::Builds) {
      m_ctx = Ctx::Done;
    } else if (m_ctx == Ctx::List) {
      m_ctx = m_list_parent;
      (m_ctx == Ctx::Commit ? m_cfield : m_bfield) = k_none;
    }
    return true;
  }

  bool Key(std::string& k) override {
    if (m_skip > 0) return true;
    if (m_ctx == Ctx::Build) {
      m_bfield = matchKey(k_build_keys, k);
      m_skip_value = m_bfield >= k_build_keys.size();
    } else if (m_ctx == Ctx::Commit) {
      m_cfield = matchKey(k_commit_keys, k);
      m_skip_value = m_cfield >= k_commit_keys.size();
    }
    return true;
  }

 private:
  enum class Ctx { Top, Builds, Build, Commit, List, Done };
  enum class Kind { Null, Bool, Int, BigInt, Float, String, Other };
  // No field: past the end of every table.
  static constexpr size_t k_none = 32;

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

  // An array as the value of field `index` of `record`: a list of strings
  // is filled element by element.
  template <class Fields, class Names, class R>
  bool startList(const Fields& fields, const Names& names, size_t index, R& record) {
    m_list = VisitField(
        fields, index, static_cast<std::vector<std::string>*>(nullptr),
        [&](const auto& field) -> std::vector<std::string>* {
          using X = TypeOf<decltype(field)>;
          if constexpr (std::is_same_v<X, std::vector<std::string>>) {
            auto& list = field.Of(record);
            list.clear();
            return &list;
          } else if constexpr (std::is_same_v<X, std::optional<std::vector<std::string>>>) {
            return &field.Of(record).emplace();
          } else {
            return nullptr;
          }
        });
    if (!m_list) return wrongType("array");
    m_list_name = names[index];
    m_list_parent = m_ctx;
    m_ctx = Ctx::List;
    return true;
  }

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  bool inCommit() const {
    return m_ctx == Ctx::Commit || (m_ctx == Ctx::List && m_list_parent == Ctx::Commit);
  }

  std::string where(std::string_view field = {}) const {
    std::string w = "build " + std::to_string(builds.size());
    if (!field.empty()) {
      w += " field \"";
      if (inCommit()) {
        w += k_build_keys[m_commit_at];
        w += '.';
      }
      w += field;
      w += '"';
    }
    w += ": ";
    return w;
  }

  std::string_view currentField() const {
    if (m_ctx == Ctx::Commit && m_cfield < k_commit_keys.size()) return k_commit_keys[m_cfield];
    if (m_ctx == Ctx::Build && m_bfield < k_build_keys.size()) return k_build_keys[m_bfield];
    return {};
  }

  bool wrongType(std::string_view got) {
    auto want = [](const auto& field) { return wantOf<TypeOf<decltype(field)>>(); };
    const std::string_view want_text =
        m_ctx == Ctx::Commit
            ? VisitField(k_commit_fields, m_cfield, std::string_view("string"), want)
            : VisitField(k_build_fields, m_bfield, std::string_view("string"), want);
    std::string msg = where(currentField());
    msg += "want ";
    msg += want_text;
    msg += ", got ";
    msg += got;
    return fail(std::move(msg));
  }

  // Set `field` from a scalar of kind `k`: null leaves it as it is, or
  // empties it when it is optional.
  template <class X>
  bool set(Kind k, X& field) {
    if constexpr (k_optional_field<X>) {
      using V = typename X::value_type;
      if (k == Kind::Null) {
        field.reset();
        return true;
      }
      if constexpr (FieldRecord<V> || IsFieldList<V>::value) {
        return wrongType(kindName(k));
      } else {
        V value{};
        if (!set(k, value)) return false;
        field = std::move(value);
        return true;
      }
    } else {
      if (k == Kind::Null) return true;
      if constexpr (std::is_same_v<X, bool>) {
        if (k != Kind::Bool) return wrongType(kindName(k));
        field = m_bool;
      } else if constexpr (std::is_same_v<X, int64_t> || std::is_same_v<X, Nanos>) {
        if (k != Kind::Int) return wrongType(kindName(k));
        field = X{m_int};
      } else if constexpr (std::is_same_v<X, std::string>) {
        if (k != Kind::String) return wrongType(kindName(k));
        field = std::move(*m_str);
      } else if constexpr (std::is_same_v<X, TimePoint>) {
        if (k != Kind::String) return wrongType(kindName(k));
        auto t = ParseRFC3339(*m_str);
        if (!t) return fail(where(currentField()) + t.error());
        field = *t;
      } else {
        static_assert(FieldRecord<X> || IsFieldList<X>::value, "no database form for this type");
        return wrongType(kindName(k));
      }
      return true;
    }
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
        return VisitField(k_build_fields, m_bfield, true,
                          [&](const auto& field) { return set(k, field.Of(*m_build)); });
      case Ctx::Commit:
        return VisitField(k_commit_fields, m_cfield, true,
                          [&](const auto& field) { return set(k, field.Of(*m_commit)); });
      case Ctx::List:
        if (k == Kind::Null) {
          m_list->emplace_back();
          return true;
        }
        if (k != Kind::String) {
          return fail(where(m_list_name) + "want string elements, got " + kindName(k));
        }
        m_list->push_back(std::move(*m_str));
        return true;
      case Ctx::Done:
        return fail("database: extra value");
    }
    return false;
  }

  Ctx m_ctx = Ctx::Top;
  std::shared_ptr<Build> m_build;
  Commit* m_commit = nullptr;                  // the commit of m_build being read
  size_t m_commit_at = 0;                      // the field of m_build that holds it
  std::vector<std::string>* m_list = nullptr;  // the list being read
  std::string_view m_list_name;
  Ctx m_list_parent = Ctx::Build;
  size_t m_bfield = k_none;
  size_t m_cfield = k_none;
  int m_skip = 0;
  bool m_skip_value = false;
  int64_t m_int = 0;
  bool m_bool = false;
  std::string* m_str = nullptr;
};

Result<BuildList> decode(JsonInput& in) {
  BuildsReader reader;
  // A file that an older writer or a hand edit left with bad text still
  // loads: what is not Unicode reads as U+FFFD.
  const Status read = ReadJson(in, reader, BadText::Replace);
  if (read) return std::move(reader.builds);
  if (!in.ReadError().empty()) return Error{"database: " + in.ReadError()};
  if (!read.error().empty()) return Error{read.error()};
  return Error{reader.error.empty() ? "database: invalid JSON" : std::move(reader.error)};
}

}  // namespace

Result<BuildList> DecodeBuilds(std::string_view text) {
  JsonInput in(text);
  return decode(in);
}

Result<BuildList> DecodeBuildsFrom(const ReadSome& read) {
  // Large enough that reads cost little, small beside the records.
  JsonInput in(read, size_t{1} << 20);
  return decode(in);
}

}  // namespace kilnyard
