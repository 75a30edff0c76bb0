// Values that templates see: nil, bool, int, string, time, duration, list,
// map and records, and how C++ records are mapped to them.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/time.h"

namespace kilnyard {

class Value;
class RecordType;

using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

enum class ValueKind { Nil, Bool, Int, String, Time, Duration, List, Map, Record };

// A record seen through its RecordType. `ptr` points at the C++ object and
// keeps alive whatever owns it (possibly nothing, for references the caller
// keeps alive itself).
struct RecordRef {
  const RecordType* type = nullptr;
  std::shared_ptr<const void> ptr;
};

// An immutable template value. Copies are cheap for every kind but strings:
// lists, maps and records are shared.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : m_v(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : m_v(static_cast<int64_t>(i)) {}
  Value(std::string s) : m_v(std::move(s)) {}
  Value(std::string_view s) : m_v(std::string(s)) {}
  Value(const char* s) : m_v(std::string(s)) {}
  Value(TimePoint t) : m_v(t) {}
  Value(Nanos d) : m_v(d) {}
  Value(ValueList list) : m_v(std::make_shared<const ValueList>(std::move(list))) {}
  Value(ValueMap map) : m_v(std::make_shared<const ValueMap>(std::move(map))) {}
  Value(RecordRef rec) : m_v(std::move(rec)) {}

  ValueKind kind() const { return static_cast<ValueKind>(m_v.index()); }
  bool isNil() const { return kind() == ValueKind::Nil; }

  // Accessors; each requires the matching kind().
  bool boolean() const { return std::get<bool>(m_v); }
  int64_t integer() const { return std::get<int64_t>(m_v); }
  const std::string& str() const { return std::get<std::string>(m_v); }
  TimePoint time() const { return std::get<TimePoint>(m_v); }
  Nanos duration() const { return std::get<Nanos>(m_v); }
  const ValueList& list() const { return *std::get<ListPtr>(m_v); }
  const ValueMap& map() const { return *std::get<MapPtr>(m_v); }
  const RecordRef& record() const { return std::get<RecordRef>(m_v); }

 private:
  using ListPtr = std::shared_ptr<const ValueList>;
  using MapPtr = std::shared_ptr<const ValueMap>;
  // Alternatives in ValueKind order.
  std::variant<std::monostate, bool, int64_t, std::string, TimePoint, Nanos, ListPtr, MapPtr,
               RecordRef>
      m_v;
};

// Go's truth: false, 0, nil, "", a zero duration and empty lists and maps are
// false; everything else is true.
bool IsTrue(const Value& v);

// Append `v` printed as Go's %v would: "<nil>", true/false, decimal ints,
// strings as they are, times in the long form, durations in the compact
// form, lists as "[a b c]", maps as "map[k:v]", records as "{f1 f2}".
void AppendValue(std::string& out, const Value& v);
std::string ToString(const Value& v);

// "nil", "bool", "int", "string", "time", "duration", "list", "map" or the
// record type's name.
std::string TypeName(const Value& v);

// How templates see one C++ record type: its name and its fields and niladic
// methods, in declaration order. Built once per type with RecordTypeFor<T>.
class RecordType {
 public:
  using Getter = std::function<Value(const std::shared_ptr<const void>& self)>;
  struct Member {
    std::string name;
    bool method = false;
    Getter get;
  };

  explicit RecordType(std::string name) : m_name(std::move(name)) {}
  RecordType(RecordType&&) noexcept = default;
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  const std::string& name() const { return m_name; }
  const std::vector<Member>& members() const { return m_members; }
  // The member called `name`, or null. `hash` is NameHash(`name`), which
  // callers that look a name up often compute once.
  const Member* Find(std::string_view name) const { return Find(name, NameHash(name)); }
  const Member* Find(std::string_view name, size_t hash) const;

  static size_t NameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

 protected:
  void add(std::string name, bool method, Getter get);

 private:
  std::string m_name;
  std::vector<Member> m_members;
  std::vector<size_t> m_hashes;  // NameHash of each member's name
};

// A C++ type with a template mapping: some header in namespace kilnyard
// declares `const RecordType& RecordTypeOf(const T*)` for it (found by
// argument-dependent lookup). Include that header before the first use of
// the type with RecordValue, RecordView or RecordTypeFor: the compiler
// remembers the answer per translation unit.
template <class T>
concept TemplateRecord = requires(const T* p) {
  { RecordTypeOf(p) } -> std::same_as<const RecordType&>;
};

// A record value that shares ownership of `rec`.
template <TemplateRecord T>
Value RecordValue(std::shared_ptr<const T> rec) {
  if (!rec) return Value();
  const RecordType& type = RecordTypeOf(static_cast<const T*>(nullptr));
  return Value(RecordRef{&type, std::shared_ptr<const void>(std::move(rec))});
}

// A record value that refers to `rec` without owning it: `rec` must outlive
// every use of the value (typically, the data passed to Execute).
template <TemplateRecord T>
Value RecordView(const T& rec) {
  const RecordType& type = RecordTypeOf(&rec);
  return Value(RecordRef{&type, std::shared_ptr<const void>(std::shared_ptr<const void>(), &rec)});
}

namespace detail {

template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class X>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class X>
struct IsSharedPtr : std::false_type {};
template <class X>
struct IsSharedPtr<std::shared_ptr<X>> : std::true_type {};

// Whether converting an X may refer into the X itself (so a temporary X must
// be kept alive by the value).
template <class X>
constexpr bool refersInto() {
  if constexpr (TemplateRecord<X>) {
    return true;
  } else if constexpr (IsOptional<X>::value || IsVector<X>::value) {
    return refersInto<typename X::value_type>();
  } else {
    return false;
  }
}

}  // namespace detail

// The template value of `x`, a member of a record kept alive by `owner`.
// Records inside `x` are referred to, not copied.
template <class X>
Value ToValue(const X& x, const std::shared_ptr<const void>& owner) {
  if constexpr (std::is_same_v<X, Value>) {
    return x;
  } else if constexpr (std::is_same_v<X, bool> || std::is_integral_v<X> ||
                       std::is_same_v<X, std::string> || std::is_same_v<X, TimePoint> ||
                       std::is_same_v<X, Nanos>) {
    return Value(x);
  } else if constexpr (std::is_convertible_v<const X&, std::string_view>) {
    return Value(std::string_view(x));
  } else if constexpr (detail::IsOptional<X>::value) {
    return x ? ToValue(*x, owner) : Value();
  } else if constexpr (detail::IsVector<X>::value) {
    ValueList list;
    list.reserve(x.size());
    for (const auto& e : x) list.push_back(ToValue(e, owner));
    return Value(std::move(list));
  } else if constexpr (detail::IsSharedPtr<X>::value) {
    return RecordValue(std::shared_ptr<const typename X::element_type>(x));
  } else if constexpr (TemplateRecord<X>) {
    return Value(RecordRef{&RecordTypeOf(&x), std::shared_ptr<const void>(owner, &x)});
  } else {
    static_assert(sizeof(X) == 0, "no template value for this type");
  }
}

// Builder of the mapping for record type T:
//
//   const RecordType& RecordTypeOf(const Commit*) {
//     static const auto type = RecordTypeFor<Commit>("Commit")
//                                  .Field("Hash", &Commit::Hash)
//                                  .Method("Short", &Commit::Short);
//     return type;
//   }
//
// Field and Method take a data member pointer, a const niladic member
// function pointer, or any callable on `const T&`; the result may be any type
// ToValue handles (absent optionals become nil).
template <class T>
class RecordTypeFor : public RecordType {
 public:
  explicit RecordTypeFor(std::string name) : RecordType(std::move(name)) {}
  RecordTypeFor(RecordTypeFor&&) noexcept = default;

  template <class F>
  RecordTypeFor&& Field(std::string name, F get) && {
    add(std::move(name), false, makeGetter(std::move(get)));
    return std::move(*this);
  }
  template <class F>
  RecordTypeFor&& Method(std::string name, F get) && {
    add(std::move(name), true, makeGetter(std::move(get)));
    return std::move(*this);
  }

 private:
  template <class F>
  static Getter makeGetter(F get) {
    return [get = std::move(get)](const std::shared_ptr<const void>& self) -> Value {
      const T& rec = *static_cast<const T*>(self.get());
      using R = std::invoke_result_t<const F&, const T&>;
      using X = std::remove_cvref_t<R>;
      if constexpr (std::is_lvalue_reference_v<R>) {
        return ToValue<X>(std::invoke(get, rec), self);
      } else if constexpr (detail::refersInto<X>()) {
        // A temporary that holds records: the value must own it.
        auto held = std::make_shared<const X>(std::invoke(get, rec));
        return ToValue<X>(*held, held);
      } else {
        return ToValue<X>(std::invoke(get, rec), nullptr);
      }
    };
  }
};

}  // namespace kilnyard
