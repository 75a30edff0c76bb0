// Template mappings of the build and commit records.
#include "web/records.h"

namespace kilnyard {

const RecordType& RecordTypeOf(const Build*) {
  static const auto type = WithBuildMembers(RecordTypeFor<Build>("Build"),
                                            [](const Build& b) -> const Build& { return b; });
  return type;
}

const RecordType& RecordTypeOf(const Commit*) {
  static const auto type = RecordTypeFor<Commit>("Commit")
                               .Field("Hash", &Commit::Hash)
                               .Field("Time", &Commit::Time)
                               .Field("Message", &Commit::Message)
                               .Field("Author", &Commit::Author)
                               .Field("Tags", &Commit::Tags);
  return type;
}

}  // namespace kilnyard
