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
  // Reached through a pointer (a shared_ptr or an optional): print and
  // printf show it as "&{...}".
  bool pointer = false;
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

// The C++ type of an object that a template reads in place, so that the
// executor reaches into records without building a Value for every field.
enum class TypeKind : uint8_t {
  Bool,      // bool
  Int,       // any integer type
  String,    // std::string
  Time,      // TimePoint
  Duration,  // Nanos
  Optional,  // std::optional<elem>: nil when empty
  Pointer,   // std::shared_ptr<elem>: nil when null
  List,      // std::vector<elem>
  Record,    // a type with a RecordType
  Dynamic,   // a Value
};

struct TypeDesc {
  TypeKind kind = TypeKind::Dynamic;
  // Optional, Pointer, List: the element's type. Resolved on use, so that a
  // record type may hold a list of its own kind.
  const TypeDesc* (*elem)() = nullptr;
  const RecordType* record = nullptr;                // Record
  int64_t (*loadInt)(const void*) = nullptr;         // Int
  bool (*present)(const void*) = nullptr;            // Optional, Pointer
  const void* (*deref)(const void*) = nullptr;       // Optional, Pointer, when present
  size_t (*size)(const void*) = nullptr;             // List
  const void* (*at)(const void*, size_t) = nullptr;  // List
};

// An object of type `type` at `ptr`, owned elsewhere (by the data of the
// execution, or by the executor's temporaries).
struct Ref {
  const TypeDesc* type = nullptr;
  const void* ptr = nullptr;
};

// Values in place, as the executor reads them.

// A Ref to `v`.
Ref RefTo(const Value& v);
// `r` with optionals and pointers followed to what they hold; a Ref to nil
// when one of them is empty. Value records become Record refs.
Ref Deref(Ref r);
// IsTrue for objects in place: a present optional or pointer is true, even
// when what it holds is zero.
bool IsTrue(Ref r);
// AppendValue for objects in place.
void AppendRef(std::string& out, Ref r);
// The Value of `r`, copying strings and lists; records are referred to, not
// owned, and must outlive the value. A record reached through an optional or
// a pointer is marked as such.
Value ValueOf(Ref r);
// TypeName for objects in place.
std::string TypeName(Ref r);
// Whether `r` is nil (a nil Value, an empty optional or a null pointer).
bool IsNil(Ref r);

// How templates see one C++ record type: its name and its fields and niladic
// methods, in declaration order. Built once per type with RecordTypeFor<T>.
class RecordType {
 public:
  using Getter = std::function<Value(const std::shared_ptr<const void>& self)>;
  struct Member {
    std::string name;
    bool method = false;
    // The member as an owning value: for members computed on the fly.
    Getter get;
    // The member in place, for data members and members that return a
    // reference: its object inside the record, and its type. Null otherwise.
    std::function<const void*(const void* self)> at;
    const TypeDesc* (*type)() = nullptr;
  };

  explicit RecordType(std::string name);
  RecordType(RecordType&& other) noexcept;
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  const std::string& name() const { return m_name; }
  const std::vector<Member>& members() const { return m_members; }
  // The member called `name`, or null. `hash` is NameHash(`name`), which
  // callers that look a name up often compute once.
  const Member* Find(std::string_view name) const { return Find(name, NameHash(name)); }
  const Member* Find(std::string_view name, size_t hash) const;
  // Index of `name` in members(), or -1.
  int IndexOf(std::string_view name, size_t hash) const;

  // The type of this record's objects, for Refs.
  const TypeDesc& desc() const { return m_desc; }
  // A number unique to this type in the process, from 1.
  uint32_t id() const { return m_id; }

  static size_t NameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

 protected:
  void add(Member member);

 private:
  std::string m_name;
  std::vector<Member> m_members;
  std::vector<size_t> m_hashes;  // NameHash of each member's name
  TypeDesc m_desc;
  uint32_t m_id;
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

// A record value that shares ownership of `rec`, seen through that pointer.
template <TemplateRecord T>
Value RecordValue(std::shared_ptr<const T> rec) {
  if (!rec) return Value();
  const RecordType& type = RecordTypeOf(static_cast<const T*>(nullptr));
  return Value(RecordRef{&type, std::shared_ptr<const void>(std::move(rec)), true});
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

template <class X>
constexpr bool readableInPlace() {
  if constexpr (std::is_same_v<X, Value> || std::is_integral_v<X> ||
                std::is_same_v<X, std::string> || std::is_same_v<X, TimePoint> ||
                std::is_same_v<X, Nanos> || TemplateRecord<X>) {
    return true;
  } else if constexpr (IsOptional<X>::value || IsVector<X>::value) {
    return readableInPlace<typename X::value_type>();
  } else if constexpr (IsSharedPtr<X>::value) {
    return readableInPlace<std::remove_const_t<typename X::element_type>>();
  } else {
    return false;
  }
}

}  // namespace detail

// The TypeDesc of C++ type X, for the types ToValue handles.
template <class X>
const TypeDesc* DescOf() {
  if constexpr (std::is_same_v<X, Value>) {
    static const TypeDesc d{TypeKind::Dynamic};
    return &d;
  } else if constexpr (std::is_same_v<X, bool>) {
    static const TypeDesc d{TypeKind::Bool};
    return &d;
  } else if constexpr (std::is_integral_v<X>) {
    static const TypeDesc d{TypeKind::Int, nullptr, nullptr, [](const void* p) {
                              return static_cast<int64_t>(*static_cast<const X*>(p));
                            }};
    return &d;
  } else if constexpr (std::is_same_v<X, std::string>) {
    static const TypeDesc d{TypeKind::String};
    return &d;
  } else if constexpr (std::is_same_v<X, TimePoint>) {
    static const TypeDesc d{TypeKind::Time};
    return &d;
  } else if constexpr (std::is_same_v<X, Nanos>) {
    static const TypeDesc d{TypeKind::Duration};
    return &d;
  } else if constexpr (detail::IsOptional<X>::value) {
    static const TypeDesc d{
        TypeKind::Optional,
        &DescOf<typename X::value_type>,
        nullptr,
        nullptr,
        [](const void* p) { return static_cast<const X*>(p)->has_value(); },
        [](const void* p) -> const void* { return &**static_cast<const X*>(p); }};
    return &d;
  } else if constexpr (detail::IsSharedPtr<X>::value) {
    static const TypeDesc d{
        TypeKind::Pointer,
        &DescOf<std::remove_const_t<typename X::element_type>>,
        nullptr,
        nullptr,
        [](const void* p) { return static_cast<bool>(*static_cast<const X*>(p)); },
        [](const void* p) -> const void* { return static_cast<const X*>(p)->get(); }};
    return &d;
  } else if constexpr (detail::IsVector<X>::value) {
    static const TypeDesc d{
        TypeKind::List,
        &DescOf<typename X::value_type>,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        [](const void* p) { return static_cast<const X*>(p)->size(); },
        [](const void* p, size_t i) -> const void* { return &(*static_cast<const X*>(p))[i]; }};
    return &d;
  } else if constexpr (TemplateRecord<X>) {
    return &RecordTypeOf(static_cast<const X*>(nullptr)).desc();
  } else {
    return nullptr;  // not readable in place: read through the getter
  }
}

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
    if constexpr (TemplateRecord<typename X::value_type>) {
      // An optional record is one behind a pointer.
      if (!x) return Value();
      return Value(RecordRef{&RecordTypeOf(&*x), std::shared_ptr<const void>(owner, &*x), true});
    } else {
      return x ? ToValue(*x, owner) : Value();
    }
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
    add(makeMember(std::move(name), false, std::move(get)));
    return std::move(*this);
  }
  template <class F>
  RecordTypeFor&& Method(std::string name, F get) && {
    add(makeMember(std::move(name), true, std::move(get)));
    return std::move(*this);
  }

 private:
  template <class F>
  static Member makeMember(std::string name, bool method, F get) {
    Member m{std::move(name), method, makeGetter(get), nullptr, nullptr};
    using R = std::invoke_result_t<const F&, const T&>;
    using X = std::remove_cvref_t<R>;
    if constexpr (std::is_lvalue_reference_v<R> && detail::readableInPlace<X>()) {
      {
        m.at = [get](const void* self) -> const void* {
          return &std::invoke(get, *static_cast<const T*>(self));
        };
        m.type = &DescOf<X>;
      }
    }
    return m;
  }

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
