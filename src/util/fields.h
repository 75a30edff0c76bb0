// Field tables: a record's fields declared once, as a tuple of FieldOf
// entries (name and member), and walked at compile time by every encoding
// of the record. A field's type, and so whether it is optional, comes from its
// member.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kilnyard {

template <class M>
struct MemberTraits;
template <class T, class V>
struct MemberTraits<V T::*> {
  using Record = T;
  using Type = V;
};

// One field: its name in every encoding and the data member `Member`. The
// member is part of the type, so that reading it costs no more than naming it.
template <auto Member>
struct FieldOf {
  using Record = typename MemberTraits<decltype(Member)>::Record;
  using Type = typename MemberTraits<decltype(Member)>::Type;
  static constexpr auto member = Member;

  std::string_view name;
  // Left out of listings that show many records at once (a build's output).
  bool bulky = false;
  // An optional field left out of the JSON forms while absent, so that the
  // records written before it existed are written as they were.
  bool omit_absent = false;

  static constexpr const Type& Of(const Record& r) { return r.*Member; }
  static constexpr Type& Of(Record& r) { return r.*Member; }
};

template <class X>
struct IsOptionalField : std::false_type {};
template <class X>
struct IsOptionalField<std::optional<X>> : std::true_type {};

// X without its optional, if any.
template <class X>
struct OptionalValue {
  using type = X;
};
template <class X>
struct OptionalValue<std::optional<X>> {
  using type = X;
};

// Whether values of type X may be absent (null in JSON, nil in templates).
template <class X>
inline constexpr bool k_optional_field = IsOptionalField<X>::value;

// Call `f(field)` for each entry of `fields` in order; `f` may return void,
// or bool to stop the walk early with false. Returns false when stopped.
template <class Fields, class F>
constexpr bool ForEachField(const Fields& fields, F&& f) {
  return std::apply(
      [&f](const auto&... field) {
        bool go = true;
        auto one = [&](const auto& entry) {
          if constexpr (std::is_void_v<decltype(f(entry))>) {
            f(entry);
          } else {
            go = f(entry);
          }
        };
        ((go ? one(field) : void()), ...);
        return go;
      },
      fields);
}

// Call `f(field)` for entry `index` of `fields` and return its result;
// `fallback` when there is no such entry.
template <class Fields, class R, class F>
constexpr R VisitField(const Fields& fields, size_t index, R fallback, F&& f) {
  return std::apply(
      [&](const auto&... field) {
        R result = fallback;
        size_t i = 0;
        ((i++ == index ? (result = f(field), void()) : void()), ...);
        return result;
      },
      fields);
}

// The names of `fields`, in order.
template <class Fields>
constexpr auto FieldNames(const Fields& fields) {
  return std::apply(
      [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.name...};
      },
      fields);
}

}  // namespace kilnyard
