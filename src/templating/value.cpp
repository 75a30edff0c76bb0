// Template values: truth, printing and record type tables.
#include "templating/value.h"

#include <atomic>
#include <charconv>

namespace kilnyard {

bool IsTrue(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Nil:
      return false;
    case ValueKind::Bool:
      return v.boolean();
    case ValueKind::Int:
      return v.integer() != 0;
    case ValueKind::String:
      return !v.str().empty();
    case ValueKind::Time:
      return true;
    case ValueKind::Duration:
      return v.duration().count() != 0;
    case ValueKind::List:
      return !v.list().empty();
    case ValueKind::Map:
      return !v.map().empty();
    case ValueKind::Record:
      return true;
  }
  // Not reached for the kinds listed above, each of which returns from its case. It gives the
  // function a result for a number outside the enum.
  return false;
}

// Recurses through lists and maps, and hands records to AppendRef. AppendRef calls back only with
// values that are not records, so the two functions cannot pass the same value to and fro.
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Nil:
      out += "<nil>";
      return;
    case ValueKind::Bool:
      out += v.boolean() ? "true" : "false";
      return;
    case ValueKind::Int:
      out += std::to_string(v.integer());
      return;
    case ValueKind::String:
      out += v.str();
      return;
    case ValueKind::Time:
      out += FormatLongTime(v.time());
      return;
    case ValueKind::Duration:
      out += FormatDuration(v.duration());
      return;
    case ValueKind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case ValueKind::Map: {
      out += "map[";
      bool first = true;
      // The keys come in std::map order, so equal maps print alike: b=2 and a=1 give "map[a:1
      // b:2]".
      for (const auto& [key, e] : v.map()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case ValueKind::Record:
      // The pointer mark of the record is not consulted here, so a marked record prints with the
      // same plain braces as an unmarked one.
      AppendRef(out, Ref{&v.record().type->desc(), v.record().ptr.get()});
      return;
  }
}

std::string ToString(const Value& v) {
  // A string needs no formatting and is copied straight out; other kinds are built up in a buffer
  // by AppendValue.
  if (v.kind() == ValueKind::String) return v.str();
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Nil:
      return "nil";
    case ValueKind::Bool:
      return "bool";
    case ValueKind::Int:
      return "int";
    case ValueKind::String:
      return "string";
    case ValueKind::Time:
      return "time";
    case ValueKind::Duration:
      return "duration";
    case ValueKind::List:
      return "list";
    case ValueKind::Map:
      return "map";
    case ValueKind::Record:
      return v.record().type->name();
  }
  return "?";
}

namespace {

// Source of RecordType ids. It starts at 1, so no type gets 0 before the counter wraps.
std::atomic<uint32_t> next_record_id{1};

// The object behind the nil Ref that Deref returns. A Ref holds only an address, so nil needs an
// object that outlives the call.
const Value k_nil;

// Valid only for a Ref of kind Record; the other descriptors leave `record` null.
const RecordType* recordOf(Ref r) { return r.type->record; }

// A member of the record at `self`, in place when it can be.
void appendMember(std::string& out, const RecordType::Member& m, const void* self) {
  // `at` and `type` are set together, for members that yield a reference to something readable in
  // place. Printing those needs no intermediate Value.
  if (m.at) {
    AppendRef(out, Ref{m.type(), m.at(self)});
  } else {
    // The getter takes a shared_ptr, but `self` is only borrowed. The aliasing constructor with an
    // empty owner carries the address without owning it, so nothing is freed when the pointer goes
    // away.
    AppendValue(out, m.get(std::shared_ptr<const void>(std::shared_ptr<const void>(), self)));
  }
}

}  // namespace

Ref RefTo(const Value& v) { return Ref{DescOf<Value>(), &v}; }

// Follows one layer per round, so an optional holding a shared_ptr to a record ends at the record
// itself. The result is never Optional or Pointer, and a Dynamic result never holds a record; the
// switches in the functions below rely on both.
Ref Deref(Ref r) {
  for (;;) {
    switch (r.type->kind) {
      case TypeKind::Optional:
      case TypeKind::Pointer:
        // Must come before deref, because dereferencing an empty optional is undefined.
        if (!r.type->present(r.ptr)) return RefTo(k_nil);
        r = Ref{r.type->elem(), r.type->deref(r.ptr)};
        continue;
      case TypeKind::Dynamic: {
        const Value& v = *static_cast<const Value*>(r.ptr);
        if (v.kind() == ValueKind::Record)
          return Ref{&v.record().type->desc(), v.record().ptr.get()};
        return r;
      }
      default:
        return r;
    }
  }
}

// Empty optionals and null pointers have become a Ref to k_nil after Deref, so one test on Dynamic
// covers them and a nil Value alike.
bool IsNil(Ref r) {
  r = Deref(r);
  return r.type->kind == TypeKind::Dynamic && static_cast<const Value*>(r.ptr)->isNil();
}

// Does not call Deref first: that would judge the content instead of its presence. An
// optional<int> holding 0 is true here, while a plain int 0 is false.
bool IsTrue(Ref r) {
  switch (r.type->kind) {
    case TypeKind::Bool:
      return *static_cast<const bool*>(r.ptr);
    case TypeKind::Int:
      return r.type->loadInt(r.ptr) != 0;
    case TypeKind::String:
      return !static_cast<const std::string*>(r.ptr)->empty();
    case TypeKind::Time:
      return true;
    case TypeKind::Duration:
      return static_cast<const Nanos*>(r.ptr)->count() != 0;
    case TypeKind::Optional:
    case TypeKind::Pointer:
      return r.type->present(r.ptr);
    case TypeKind::List:
      return r.type->size(r.ptr) != 0;
    case TypeKind::Record:
      return true;
    case TypeKind::Dynamic:
      return IsTrue(*static_cast<const Value*>(r.ptr));
  }
  return false;
}

void AppendRef(std::string& out, Ref r) {
  r = Deref(r);
  switch (r.type->kind) {
    case TypeKind::Bool:
      out += *static_cast<const bool*>(r.ptr) ? "true" : "false";
      return;
    case TypeKind::Int: {
      char buf[24];
      // The longest int64_t, the minimum, takes 20 characters with its sign, so 24 bytes suffice
      // and `ec` needs no check. to_chars writes no terminating zero, hence the explicit length.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r.type->loadInt(r.ptr));
      out.append(buf, static_cast<size_t>(end - buf));
      return;
    }
    case TypeKind::String:
      out += *static_cast<const std::string*>(r.ptr);
      return;
    case TypeKind::Time:
      AppendLongTime(out, *static_cast<const TimePoint*>(r.ptr));
      return;
    case TypeKind::Duration:
      AppendDuration(out, *static_cast<const Nanos*>(r.ptr));
      return;
    case TypeKind::List: {
      out += '[';
      const size_t n = r.type->size(r.ptr);
      const TypeDesc* elem = r.type->elem();
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        AppendRef(out, Ref{elem, r.type->at(r.ptr, i)});
      }
      out += ']';
      return;
    }
    case TypeKind::Record: {
      out += '{';
      bool first = true;
      for (const RecordType::Member& m : recordOf(r)->members()) {
        // Only fields are printed. The skip comes before `first` is touched, so a method between
        // two fields leaves no extra space: fields 1 and 2 around a method print as "{1 2}".
        if (m.method) continue;
        if (!first) out += ' ';
        first = false;
        appendMember(out, m, r.ptr);
      }
      out += '}';
      return;
    }
    // After Deref only Dynamic can arrive here, holding something other than a record; the other
    // two labels complete the switch.
    case TypeKind::Dynamic:
    case TypeKind::Optional:
    case TypeKind::Pointer:
      AppendValue(out, *static_cast<const Value*>(r.ptr));
      return;
  }
}

Value ValueOf(Ref r) {
  // A Value is already what it is, pointer mark included.
  if (r.type->kind == TypeKind::Dynamic) return *static_cast<const Value*>(r.ptr);
  // Read before Deref, which drops the optional or pointer layer and with it the only trace of how
  // the record was reached.
  const bool pointer = r.type->kind == TypeKind::Optional || r.type->kind == TypeKind::Pointer;
  r = Deref(r);
  switch (r.type->kind) {
    case TypeKind::Bool:
      return Value(*static_cast<const bool*>(r.ptr));
    case TypeKind::Int:
      return Value(r.type->loadInt(r.ptr));
    case TypeKind::String:
      return Value(*static_cast<const std::string*>(r.ptr));
    case TypeKind::Time:
      return Value(*static_cast<const TimePoint*>(r.ptr));
    case TypeKind::Duration:
      return Value(*static_cast<const Nanos*>(r.ptr));
    case TypeKind::List: {
      ValueList list;
      const size_t n = r.type->size(r.ptr);
      list.reserve(n);
      const TypeDesc* elem = r.type->elem();
      // Converts recursively, so nested lists are copied too. Records in the list still point into
      // the source vector and are valid only while its elements stay where they are.
      for (size_t i = 0; i < n; ++i) list.push_back(ValueOf(Ref{elem, r.type->at(r.ptr, i)}));
      return Value(std::move(list));
    }
    case TypeKind::Record:
      return Value(RecordRef{
          recordOf(r), std::shared_ptr<const void>(std::shared_ptr<const void>(), r.ptr), pointer});
    // Deref leaves just Dynamic for this case: k_nil for an empty optional or pointer, or a Value
    // that is not a record.
    default:
      return *static_cast<const Value*>(r.ptr);
  }
}

std::string TypeName(Ref r) {
  r = Deref(r);
  switch (r.type->kind) {
    case TypeKind::Bool:
      return "bool";
    case TypeKind::Int:
      return "int";
    case TypeKind::String:
      return "string";
    case TypeKind::Time:
      return "time";
    case TypeKind::Duration:
      return "duration";
    case TypeKind::List:
      return "list";
    case TypeKind::Record:
      return recordOf(r)->name();
    default:
      return TypeName(*static_cast<const Value*>(r.ptr));
  }
}

RecordType::RecordType(std::string name)
    : m_name(std::move(name)), m_id(next_record_id.fetch_add(1, std::memory_order_relaxed)) {
  m_desc.kind = TypeKind::Record;
  // The descriptor points back at its own object, so it must be set again whenever the object
  // moves.
  m_desc.record = this;
}

RecordType::RecordType(RecordType&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_members(std::move(other.m_members)),
      m_hashes(std::move(other.m_hashes)),
      m_desc(other.m_desc),
      m_id(other.m_id) {
  // The copied descriptor still names `other`, usually a temporary of the builder chain that is
  // about to die. The id moves along unchanged. Addresses from desc() must be taken only once the
  // type is in its final place.
  m_desc.record = this;
}

int RecordType::IndexOf(std::string_view name, size_t hash) const {
  // Records have a handful of members: a scan over the hashes beats a map.
  for (size_t i = 0; i < m_hashes.size(); ++i) {
    // The hash only filters; the name comparison settles collisions. If a name was added twice,
    // the first one wins.
    if (m_hashes[i] == hash && m_members[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

const RecordType::Member* RecordType::Find(std::string_view name, size_t hash) const {
  const int i = IndexOf(name, hash);
  return i < 0 ? nullptr : &m_members[i];
}

void RecordType::add(Member member) {
  // m_hashes and m_members run in parallel, and IndexOf relies on equal positions. The hash is
  // taken before the member, and its name with it, is moved away.
  m_hashes.push_back(NameHash(member.name));
  m_members.push_back(std::move(member));
}

}  // namespace kilnyard
