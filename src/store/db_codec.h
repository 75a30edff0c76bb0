// The database form of the build log: our own encoder, because db.json must
// come out byte for byte in one exact layout that no JSON library writes, and
// our own streaming decoder, which reads the file a piece at a time and moves
// strings straight into the records.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "store/build.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace kilnyard {

// Which keys an encoded record holds: the database keys; or, for the API,
// those with "Status" (StatusName of the record) last, and without "Stdout" in
// the summary form.
enum class BuildForm { Database, ApiSummary, ApiFull };

// Append the database form (or `form`) of `builds` to `out`: two-space
// indent, no final newline. Reusing `out` keeps its pages mapped.
void EncodeBuildsInto(std::string& out, const BuildList& builds,
                      BuildForm form = BuildForm::Database);

// Append `build` in `form` to `out` as a top-level object, indented like the
// file; no final newline.
void EncodeBuildInto(std::string& out, const Build& build, BuildForm form);

// Write the database form of `builds` through `write`, in pieces of about
// `piece` bytes gathered in `buffer` (a long string is cut into slices), so
// that the whole form never needs to be in memory. Stops at the first error
// of `write` and returns it.
Status EncodeBuildsTo(const BuildList& builds, std::string& buffer, size_t piece,
                      const std::function<Status(std::string_view)>& write);

// The database form of `builds`.
std::string EncodeBuilds(const BuildList& builds);

// Any JSON array of build objects; keys match without regard to case, unknown
// keys are ignored, absent fields keep their zero values.
Result<BuildList> DecodeBuilds(std::string_view text);

// DecodeBuilds of what `read` gives, read a piece at a time and decoded as it
// comes, straight into the records: the text is never held whole.
Result<BuildList> DecodeBuildsFrom(const ReadSome& read);

}  // namespace kilnyard
