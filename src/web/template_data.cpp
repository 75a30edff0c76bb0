// Template mappings of the build and commit records.
#include "web/template_data.h"

namespace kilnyard {

// The pointer only picks the overload and is not read. The mapping is built on the first call,
// which C++ makes thread-safe for a local static, and later calls share it.
const RecordType& RecordTypeOf(const Build*) {
  static const auto type = WithBuildMembers(RecordTypeFor<Build>("Build"),
                                            [](const Build& b) -> const Build& { return b; });
  return type;
}

const RecordType& RecordTypeOf(const Commit*) {
  static const auto type = [] {
    RecordTypeFor<Commit> commit("Commit");
    // The lambda's explicit reference return type matters: without it the lambda would return a
    // copy, and the accessors would hand out references into that short-lived copy.
    AddTemplateFields(commit, k_commit_fields, [](const Commit& c) -> const Commit& { return c; });
    return commit;
  }();
  return type;
}

}  // namespace kilnyard
