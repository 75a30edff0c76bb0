// Template mappings of the build and commit records.
#include "web/records.h"

namespace kilnyard {

const RecordType& RecordTypeOf(const Build*) {
  static const auto type = WithBuildMembers(RecordTypeFor<Build>("Build"),
                                            [](const Build& b) -> const Build& { return b; });
  return type;
}

namespace {

// Tags are never filled and null in the database; to templates they are a
// list, empty then, as len, range and printing expect.
const std::vector<std::string>& tagsOf(const Commit& c) {
  static const std::vector<std::string> k_none;
  return c.Tags ? *c.Tags : k_none;
}

}  // namespace

const RecordType& RecordTypeOf(const Commit*) {
  static const auto type = RecordTypeFor<Commit>("Commit")
                               .Field("Hash", &Commit::Hash)
                               .Field("Time", &Commit::Time)
                               .Field("Message", &Commit::Message)
                               .Field("Author", &Commit::Author)
                               .Field("Tags", &tagsOf);
  return type;
}

}  // namespace kilnyard
