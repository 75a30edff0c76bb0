// Template mappings of the build and commit records.
#pragma once

#include "store/build.h"
#include "templating/value.h"

namespace kilnyard {

// Fields ID, Commit, Branch, CreatedAt, StatusCode, Stdout, BuildPath,
// ArtifactPath, Slug, CommitTime, StartedAt, StoppedAt, Duration; methods
// ShortSHA and GetStatusCode. Absent optionals are nil.
const RecordType& RecordTypeOf(const Build*);

// Fields Hash, Time, Message, Author, Tags (a list, empty when null).
const RecordType& RecordTypeOf(const Commit*);

}  // namespace kilnyard
