// The database form of the build log: our own encoder, because db.json must
// come out byte for byte in one exact layout that no JSON library writes, and
// our own streaming decoder, which reads the file a piece at a time and moves
// strings straight into the records.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The API's forms, made a piece at a time for a reply sent while it is made:
// the pieces joined are byte for byte what EncodeBuildsInto (a list) or
// EncodeBuildInto (one build) give, and a long string is escaped a slice at a
// time, so that a piece stays near the size asked for (at most about six
// times it, when every byte needs an escape) whatever the records hold. The
// records are held, not copied.
class BuildsEncoder {
 public:
  BuildsEncoder(BuildList builds, BuildForm form);
  BuildsEncoder(std::shared_ptr<const Build> build, BuildForm form);

  // Append about `piece` more bytes to `out`, fewer at the end.
  void Next(std::string& out, size_t piece);
  bool Done() const { return m_done; }

  // Encoded text up to a long string (none in the last part), which is
  // escaped when it is sent; the string is the record's own memory.
  struct Part {
    std::string text;
    std::string_view string;
  };

 private:
  // The parts of `build`, its strings longer than `long_at` set aside.
  void split(const Build& build, size_t long_at);

  BuildList m_builds;
  BuildForm m_form;
  bool m_single = false;
  bool m_opened = false;
  bool m_done = false;
  // The next record to split, and the parts of the current one.
  size_t m_next = 0;
  std::vector<Part> m_parts;
  size_t m_part = 0;
  bool m_text_sent = false;
  // Bytes of the current part's string already sent.
  size_t m_offset = 0;
};

// The database form of `builds`.
std::string EncodeBuilds(const BuildList& builds);

// Any JSON array of build objects; keys match without regard to case, unknown
// keys are ignored, absent fields keep their zero values.
Result<BuildList> DecodeBuilds(std::string_view text);

// DecodeBuilds of what `read` gives, read a piece at a time and decoded as it
// comes, straight into the records: the text is never held whole.
Result<BuildList> DecodeBuildsFrom(const ReadSome& read);

}  // namespace kilnyard
