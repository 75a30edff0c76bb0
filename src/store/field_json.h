// The layout our JSON files share, written from the records' field tables:
// one member a line, two spaces of indent a level, ": " after each name, an
// empty list as [], an absent optional as null.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace kilnyard {

// A record with a field table: FieldsOf(const R*) is declared next to it.
template <class R>
concept FieldRecord = requires(const R* r) {
  FieldsOf(r);
};

template <class X>
struct IsFieldList : std::false_type {};
template <class X>
struct IsFieldList<std::vector<X>> : std::true_type {};

// Append a line break (after a comma when `comma`) and `indent` spaces, in
// one go: the writer does this before every member and element.
inline void AppendJsonBreak(std::string& out, size_t indent, bool comma) {
  static constexpr std::string_view k_break = ",\n                                ";
  if (indent + 2 > k_break.size()) {
    if (comma) out.push_back(',');
    out.push_back('\n');
    out.append(indent, ' ');
    return;
  }
  out.append(k_break.substr(comma ? 0 : 1, indent + (comma ? 2 : 1)));
}

// Where the writer appends: `text`, with `String` for string values (a sink
// may write long ones in slices), `Keeps(field)` for the fields to write and
// `More(record, indent)` for members that follow a record's fields. Values
// start on a line indented by `k_indent`.
template <size_t k_indent, class Sink, class X>
void AppendJsonValue(Sink& sink, const X& x);

// What comes before each member of an R at `k_indent`: a comma (left out
// for the first member), a line break, the indent and the quoted name.
// Made once, so that a member costs one append, as a literal would.
template <size_t k_indent, FieldRecord R>
const auto& JsonMemberKeys() {
  static const auto keys = std::apply(
      [](const auto&... field) {
        auto key = [](std::string_view name) {
          std::string k = ",\n";
          k.append(k_indent, ' ');
          // Field names are plain identifiers: nothing to escape.
          k.push_back('"');
          k.append(name);
          k.append("\": ");
          return k;
        };
        return std::array<std::string, sizeof...(field)>{key(field.name)...};
      },
      FieldsOf(static_cast<const R*>(nullptr)));
  return keys;
}

// Append `record` as an object whose closing brace is indented by `k_indent`.
template <size_t k_indent, class Sink, FieldRecord R>
void AppendJsonRecord(Sink& sink, const R& record) {
  std::string& out = sink.text;
  const auto& keys = JsonMemberKeys<k_indent + 2, R>();
  out.push_back('{');
  size_t i = 0;
  bool first = true;
  ForEachField(FieldsOf(&record), [&](const auto& field) {
    const std::string& key = keys[i++];
    if (!sink.Keeps(field)) return;
    if constexpr (k_optional_field<typename std::decay_t<decltype(field)>::Type>) {
      if (field.omit_absent && !field.Of(record)) return;
    }
    out.append(first ? std::string_view(key).substr(1) : std::string_view(key));
    first = false;
    AppendJsonValue<k_indent + 2>(sink, field.Of(record));
  });
  sink.More(record, k_indent + 2);
  AppendJsonBreak(out, k_indent, false);
  out.push_back('}');
}

template <size_t k_indent, class Sink, class X>
void AppendJsonValue(Sink& sink, const X& x) {
  std::string& out = sink.text;
  if constexpr (k_optional_field<X>) {
    if (x) {
      AppendJsonValue<k_indent>(sink, *x);
    } else {
      out.append(std::string_view("null"));
    }
  } else if constexpr (std::is_same_v<X, bool>) {
    out.append(x ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_integral_v<X>) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, size_t(end - buf));
  } else if constexpr (std::is_same_v<X, Nanos>) {
    AppendJsonValue<k_indent>(sink, static_cast<int64_t>(x.count()));
  } else if constexpr (std::is_same_v<X, std::string>) {
    sink.String(x);
  } else if constexpr (std::is_same_v<X, TimePoint>) {
    out.push_back('"');
    AppendRFC3339(out, x);
    out.push_back('"');
  } else if constexpr (IsFieldList<X>::value) {
    if (x.empty()) {
      out.append(std::string_view("[]"));
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < x.size(); ++i) {
      AppendJsonBreak(out, k_indent + 2, i > 0);
      AppendJsonValue<k_indent + 2>(sink, x[i]);
    }
    AppendJsonBreak(out, k_indent, false);
    out.push_back(']');
  } else if constexpr (FieldRecord<X>) {
    AppendJsonRecord<k_indent>(sink, x);
  } else {
    static_assert(sizeof(X) == 0, "no JSON form for this field type");
  }
}

// A sink that writes every field and nothing more.
struct PlainJsonSink {
  std::string& text;
  void String(std::string_view s) { AppendJsonString(text, s); }
  template <class Field>
  bool Keeps(const Field&) const {
    return true;
  }
  template <class R>
  void More(const R&, size_t) {}
};

}  // namespace kilnyard
