// Template values: truth, printing and record type tables.
#include "templating/value.h"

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
  return false;
}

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
    case ValueKind::Record: {
      const RecordRef& rec = v.record();
      out += '{';
      bool first = true;
      for (const RecordType::Member& m : rec.type->members()) {
        if (m.method) continue;
        if (!first) out += ' ';
        first = false;
        AppendValue(out, m.get(rec.ptr));
      }
      out += '}';
      return;
    }
  }
}

std::string ToString(const Value& v) {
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

const RecordType::Member* RecordType::Find(std::string_view name, size_t hash) const {
  // Records have a handful of members: a scan over the hashes beats a map.
  for (size_t i = 0; i < m_hashes.size(); ++i) {
    if (m_hashes[i] == hash && m_members[i].name == name) return &m_members[i];
  }
  return nullptr;
}

void RecordType::add(std::string name, bool method, Getter get) {
  m_hashes.push_back(NameHash(name));
  m_members.push_back(Member{std::move(name), method, std::move(get)});
}

}  // namespace kilnyard
