// Template mappings of the build and commit records, made from their field
// tables: names are resolved to accessors once, when a mapping is made.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "store/build.h"
#include "templating/value.h"
#include "util/fields.h"

namespace kilnyard {

// Add to `type` a field for each entry of `fields`, read from the record
// that `get` (a function from const T&) gives. Absent optionals are nil,
// except lists: absent, they are empty, as len, range and printing expect.
template <class T, class Fields, class Get>
void AddTemplateFields(RecordTypeFor<T>& type, const Fields& fields, Get get) {
  ForEachField(fields, [&](const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    using X = typename F::Type;
    using V = typename OptionalValue<X>::type;
    if constexpr (k_optional_field<X> && detail::IsVector<V>::value) {
      std::move(type).Field(std::string(field.name), [get](const T& x) -> const V& {
        static const V k_none;
        const X& list = F::Of(get(x));
        return list ? *list : k_none;
      });
    } else {
      std::move(type).Field(std::string(field.name),
                            [get](const T& x) -> const X& { return F::Of(get(x)); });
    }
  });
}

// The fields of a commit (k_commit_fields).
const RecordType& RecordTypeOf(const Commit*);

// `type` with the fields of the Build (k_build_fields) and its methods
// ShortSHA and GetStatusCode that `build` (a function from const T&) gives,
// so that page records which carry a build show its members as their own.
template <class T, class GetBuild>
RecordTypeFor<T> WithBuildMembers(RecordTypeFor<T> type, GetBuild build) {
  AddTemplateFields(type, k_build_fields, build);
  return std::move(type)
      .Method("ShortSHA", [build](const T& x) { return build(x).ShortSHA(); })
      .Method("GetStatusCode", [build](const T& x) { return build(x).GetStatusCode(); });
}

// The members of WithBuildMembers, on the record itself.
const RecordType& RecordTypeOf(const Build*);

}  // namespace kilnyard
