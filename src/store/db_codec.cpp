#include "store/db_codec.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/json.h"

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
  out.append(FormatRFC3339(t));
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

void appendBuild(std::string& out, const Build& b, BuildForm form) {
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
  if (form != BuildForm::ApiSummary) {
    out.append(",\n    \"Stdout\": ");
    AppendJsonString(out, b.Stdout);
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
  if (form != BuildForm::Database) {
    out.append(",\n    \"Status\": \"");
    out.append(StatusName(StatusOf(b)));
    out.push_back('"');
  }
  out.append("\n  }");
}

}  // namespace

void EncodeBuildsInto(std::string& out, const BuildList& builds, BuildForm form) {
  if (builds.empty()) {
    out.append("[]");
    return;
  }
  // A null entry cannot be written as a build; it stands for the zero record.
  static const Build k_zero{};
  size_t estimate = out.size() + 2;
  for (const auto& b : builds) {
    if (!b) continue;
    const size_t output = form == BuildForm::ApiSummary ? 0 : b->Stdout.size();
    estimate += 700 + output + output / 8 + b->Branch.size() * 2 + b->BuildPath.size() +
                b->ArtifactPath.size() + b->Slug.size();
    if (b->Commit) estimate += b->Commit->Message.size() + b->Commit->Author.size();
  }
  out.reserve(estimate);
  out.append("[");
  for (size_t i = 0; i < builds.size(); ++i) {
    out.append(i ? ",\n  " : "\n  ");
    appendBuild(out, builds[i] ? *builds[i] : k_zero, form);
  }
  out.append("\n]");
}

void EncodeBuildInto(std::string& out, const Build& build, BuildForm form) {
  std::string element;
  appendBuild(element, build, form);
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

using nlohmann::json;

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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
    if (equalFold(names[i], key)) {
      exact = false;
      return i;
    }
  }
  return N;
}

// SAX handler that fills records as the parser goes, so that the large
// output strings are moved, never copied into a DOM first.
class BuildsReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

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
  bool binary(binary_t&) { return scalar(Kind::Other); }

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

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) {
      // Drop the library's "[json.exception.parse_error.101] " tag.
      std::string_view what = ex.what();
      if (!what.empty() && what.front() == '[') {
        if (const size_t close = what.find("] "); close != std::string_view::npos) {
          what.remove_prefix(close + 2);
        }
      }
      error = what;
    }
    return false;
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

Result<BuildList> DecodeBuilds(std::string_view text) {
  BuildsReader reader;
  try {
    const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                    json::input_format_t::json, /*strict=*/true);
    if (!ok) {
      return Error{reader.error.empty() ? "database: invalid JSON" : reader.error};
    }
  } catch (const std::exception& e) {
    return Error{std::string("database: ") + e.what()};
  }
  return std::move(reader.builds);
}
}  // namespace kilnyard
