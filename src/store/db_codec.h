// The database form of the build log: our own encoder, because db.json must
// come out byte for byte in one exact layout that no JSON library writes, and
// a streaming decoder on nlohmann/json that moves strings into the records.
#pragma once

#include <string>
#include <string_view>

#include "store/build.h"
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

// The database form of `builds`.
std::string EncodeBuilds(const BuildList& builds);

// Any JSON array of build objects; keys match without regard to case, unknown
// keys are ignored, absent fields keep their zero values.
Result<BuildList> DecodeBuilds(std::string_view text);

}  // namespace kilnyard
