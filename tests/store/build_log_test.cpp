/*
 * Checks build records in three layers: the status derived from a record, its JSON form, and the
 * log that keeps records in memory and in db.json. Sample records are encoded, decoded whole or in
 * small reads, and compared both field by field and as encoded text. The database tests work in a
 * fresh data directory and hold the log to one rule: after a successful change the file is exactly
 * the encoding of the snapshot, and after a failed one both are as before. They also count what a
 * save leaves beside db.json, which may only be backups, up to the limit given to the log.
 */
#include "store/build_log.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <regex>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "store/build.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using namespace std::chrono;
using kilnyard::testing::TempDir;

// The fields are read as UTC and ns is added on top, so 250'000'000 stands for a quarter of a
// second.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + Nanos{ns};
}

// A record with awkward values: quotes, markup characters, a newline, a control character, U+2028
// and a non-ASCII letter. It is returned mutable, so a test can adjust it before it goes into a
// list of const records.
std::shared_ptr<Build> fullBuild() {
  auto b = std::make_shared<Build>();
  b->ID = 3;
  b->Commit = Commit{"0123456789abcdef0123456789abcdef01234567",
                     at(2025, 3, 7, 14, 5, 9, 250'000'000), "Fix <x> & \"y\"\n\nbody \xe2\x80\xa8",
                     "Ana \xc3\x9f", std::vector<std::string>{"v1", "release"}};
  b->Branch = "feature/x";
  b->CreatedAt = at(2025, 3, 7, 14, 6, 0, 123'456'789);
  b->StatusCode = -1;
  b->Stdout = "\nmake: *** [all] Error 2\n\ttab\x01";
  b->BuildPath = "data/build-123/kilnyard";
  b->ArtifactPath = "data/build-feature/x-0123";
  b->Slug = "build-feature/x-0123";
  // Differs from Commit->Time on purpose of the comparison: if the two were mixed up, expectSame
  // would show it.
  b->CommitTime = at(2025, 3, 7, 1, 2, 3);
  b->StartedAt = at(2025, 3, 7, 14, 6, 1, 1);
  b->StoppedAt = at(2025, 3, 7, 14, 7, 31, 500'000'000);
  // Exactly StoppedAt minus StartedAt: from 14:06:01.000000001 to 14:07:31.5 is 90.5 seconds less
  // one nanosecond.
  b->Duration = Nanos{90'499'999'999};
  return b;
}

// Compares field by field, so a failure names the field. An ASSERT here leaves only this helper,
// and the calling test goes on. ForgeStatusPosted is not compared; the round trip test checks it
// separately.
void expectSame(const Build& a, const Build& b) {
  EXPECT_EQ(a.ID, b.ID);
  // Must hold before the commit is dereferenced below, since only a's is tested there.
  ASSERT_EQ(a.Commit.has_value(), b.Commit.has_value());
  if (a.Commit) {
    EXPECT_EQ(a.Commit->Hash, b.Commit->Hash);
    EXPECT_EQ(a.Commit->Time, b.Commit->Time);
    EXPECT_EQ(a.Commit->Message, b.Commit->Message);
    EXPECT_EQ(a.Commit->Author, b.Commit->Author);
    EXPECT_EQ(a.Commit->Tags, b.Commit->Tags);
  }
  EXPECT_EQ(a.Branch, b.Branch);
  EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  EXPECT_EQ(a.StatusCode, b.StatusCode);
  EXPECT_EQ(a.Stdout, b.Stdout);
  EXPECT_EQ(a.BuildPath, b.BuildPath);
  EXPECT_EQ(a.ArtifactPath, b.ArtifactPath);
  EXPECT_EQ(a.Slug, b.Slug);
  EXPECT_EQ(a.CommitTime, b.CommitTime);
  EXPECT_EQ(a.StartedAt, b.StartedAt);
  EXPECT_EQ(a.StoppedAt, b.StoppedAt);
  EXPECT_EQ(a.Duration, b.Duration);
}

// Returns an empty list after a failure, as ASSERT cannot be used in a function with a result.
// Callers that index into the list therefore assert its size first.
BuildList decodeOrFail(std::string_view text) {
  auto got = DecodeBuilds(text);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : BuildList{};
}

// Until StoppedAt is set the answer is 2, whatever StatusCode holds: 7 without a stop gives 2.
// Once stopped, 0 stays 0 and any other value, such as 2 or -1, becomes 1.
TEST(BuildTest, GetStatusCode) {
  const struct {
    int64_t status;
    bool stopped;
    int want;
  } cases[] = {
      {0, true, 0}, {2, true, 1}, {-1, true, 1}, {0, false, 2}, {-1, false, 2}, {7, false, 2},
  };
  for (const auto& c : cases) {
    Build b;
    b.StatusCode = c.status;
    if (c.stopped) b.StoppedAt = Now();
    EXPECT_EQ(b.GetStatusCode(), c.want) << c.status << " " << c.stopped;
  }
}

// The two times decide before the status does: a started record with status 7 but no stop is still
// "running". A stop without a start counts as ended, so a build cancelled in the queue is a
// failure and not "queued".
TEST(BuildTest, StatusOfTheRecordAlone) {
  const struct {
    bool started;
    bool stopped;
    int64_t status;
    std::string_view want;
  } cases[] = {
      {false, false, 0, "queued"},
      {true, false, 0, "running"},
      {true, false, 7, "running"},
      {true, true, 0, "success"},
      {true, true, 2, "failure"},
      {true, true, -1, "failure"},
      // Cancelled before it ever ran.
      {false, true, -1, "failure"},
  };
  for (const auto& c : cases) {
    Build b;
    b.StatusCode = c.status;
    if (c.started) b.StartedAt = Now();
    if (c.stopped) b.StoppedAt = Now();
    EXPECT_EQ(StatusName(StatusOf(b)), c.want) << c.started << c.stopped << " " << c.status;
  }
}

TEST(BuildTest, ShortSHAAndCommitLine) {
  Build b;
  // Without a commit the result is empty. A hash shorter than eight characters, like "abc" below,
  // comes back whole.
  EXPECT_EQ(b.ShortSHA(), "");
  b.Commit = Commit{"abc", {}, "", "", std::nullopt};
  EXPECT_EQ(b.ShortSHA(), "abc");
  b = *fullBuild();
  EXPECT_EQ(b.ShortSHA(), "01234567");

  // The line must stay one line, so newlines in the message are written as a backslash and an n,
  // while quotes, markup and U+2028 pass through unchanged. The fraction of the time loses its
  // trailing zeros: .250 becomes .25.
  const std::string line = CommitLine(*b.Commit);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line,
            "{0123456789abcdef0123456789abcdef01234567 2025-03-07 14:05:09.25 +0000 UTC "
            "Fix <x> & \"y\"\\n\\nbody \xe2\x80\xa8 Ana \xc3\x9f [v1 release]}");
}

TEST(BuildLogTest, Latest) {
  TempDir tmp;
  BuildLog log(tmp.path());
  ::testing::internal::CaptureStderr();
  // Load creates the empty database that Append needs, as a save into a directory without one
  // fails. The warning it prints is captured to keep the test's output short.
  ASSERT_TRUE(log.Load().ok());
  ::testing::internal::GetCapturedStderr();
  for (const char* branch : {"feature", "main", "main"}) {
    Build b;
    b.Branch = branch;
    // The ID is the position in the log: feature gets 0 and the two main builds get 1 and 2, so
    // the latest main build is 2.
    ASSERT_TRUE(log.Append(std::move(b)).ok());
  }
  auto got = log.Latest("main");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->ID, 2);
  got = log.Latest("feature");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->ID, 0);
  // The name must match exactly: a different case, a prefix, a trailing space and the empty name
  // all find nothing.
  for (const char* missing : {"Main", "mai", "main ", ""}) {
    got = log.Latest(missing);
    ASSERT_FALSE(got.ok()) << missing;
    EXPECT_EQ(got.error(), "not found");
  }
}

TEST(EncodeBuildsTest, EmptyLog) {
  EXPECT_EQ(EncodeBuilds({}), "[]");
  EXPECT_TRUE(decodeOrFail("[]").empty());
  EXPECT_TRUE(decodeOrFail(" [\n] ").empty());
}

TEST(EncodeBuildsTest, GoldenBytes) {
  auto full = fullBuild();
  full->ID = 0;
  auto bare = std::make_shared<Build>();
  bare->ID = 1;
  bare->Branch = "main";
  bare->CreatedAt = at(2025, 3, 8, 0, 0, 0);
  const std::string want = R"([
  {
    "ID": 0,
    "Commit": {
      "Hash": "0123456789abcdef0123456789abcdef01234567",
      "Time": "2025-03-07T14:05:09.25Z",
      "Message": "Fix \u003cx\u003e \u0026 \"y\"\n\nbody \u2028",
      "Author": "Ana )"
                           "\xc3\x9f"
                           R"(",
      "Tags": [
        "v1",
        "release"
      ]
    },
    "Branch": "feature/x",
    "CreatedAt": "2025-03-07T14:06:00.123456789Z",
    "StatusCode": -1,
    "Stdout": "\nmake: *** [all] Error 2\n\ttab\u0001",
    "BuildPath": "data/build-123/kilnyard",
    "ArtifactPath": "data/build-feature/x-0123",
    "Slug": "build-feature/x-0123",
    "CommitTime": "2025-03-07T01:02:03Z",
    "StartedAt": "2025-03-07T14:06:01.000000001Z",
    "StoppedAt": "2025-03-07T14:07:31.5Z",
    "Duration": 90499999999
  },
  {
    "ID": 1,
    "Commit": null,
    "Branch": "main",
    "CreatedAt": "2025-03-08T00:00:00Z",
    "StatusCode": 0,
    "Stdout": "",
    "BuildPath": "",
    "ArtifactPath": "",
    "Slug": "",
    "CommitTime": null,
    "StartedAt": null,
    "StoppedAt": null,
    "Duration": null
  }
])";
  // Compared as one string, so a change in key order, indentation, spacing or escapes fails here.
  EXPECT_EQ(EncodeBuilds({full, bare}), want);

  // Present but empty tags stay an empty array.
  full->Commit->Tags.emplace();
  // An engaged but empty list is written as [], an absent one as null. Decoding has to tell the
  // two apart again.
  EXPECT_NE(EncodeBuilds({full}).find("\"Tags\": []\n"), std::string::npos);
}

TEST(EncodeBuildsTest, ApiFormsAreTheFileFormWithStatus) {
  auto bare = std::make_shared<Build>();
  bare->ID = 1;
  bare->Branch = "main";
  bare->CreatedAt = at(2025, 3, 7, 23, 59, 0);
  bare->StartedAt = at(2025, 3, 8, 0, 0, 0);
  std::string one;
  // The summary form leaves out Stdout and adds Status at the end. With a start and no stop the
  // status is "running".
  EncodeBuildInto(one, *bare, BuildForm::ApiSummary);
  EXPECT_EQ(one, R"({
  "ID": 1,
  "Commit": null,
  "Branch": "main",
  "CreatedAt": "2025-03-07T23:59:00Z",
  "StatusCode": 0,
  "BuildPath": "",
  "ArtifactPath": "",
  "Slug": "",
  "CommitTime": null,
  "StartedAt": "2025-03-08T00:00:00Z",
  "StoppedAt": null,
  "Duration": null,
  "Status": "running"
})");

  // Every line of the API forms but "Status" is a line of the file, byte for
  // byte: same times, same escapes.
  const auto full = fullBuild();
  const std::string file = EncodeBuilds({full});
  for (BuildForm form : {BuildForm::ApiSummary, BuildForm::ApiFull}) {
    std::string list;
    EncodeBuildsInto(list, {full}, form);
    EXPECT_EQ(list.find("\"Stdout\"") != std::string::npos, form == BuildForm::ApiFull);
    // Status has to be the last key. The build has stopped with StatusCode -1, hence "failure".
    EXPECT_NE(list.find("\n    \"Status\": \"failure\"\n  }\n]"), std::string::npos) << list;
    size_t begin = 0;
    while (begin < list.size()) {
      size_t end = list.find('\n', begin);
      if (end == std::string::npos) end = list.size();
      std::string line = list.substr(begin, end - begin);
      // The comma depends on what follows and not on the field: Duration is last in the file but
      // is followed by Status here. It is dropped before the search for that reason.
      if (line.ends_with(",")) line.pop_back();
      if (line.find("\"Status\"") == std::string::npos) {
        EXPECT_NE(file.find(line), std::string::npos) << line;
      }
      begin = end + 1;
    }
  }
}

// Replies sent while they are made: the pieces joined are the whole form,
// long strings are cut without splitting a character, and no piece grows
// far past the size asked for, whatever the output holds.
TEST(EncodeBuildsTest, PiecesJoinToTheWholeForm) {
  auto noisy = fullBuild();
  std::string out = "\n";
  // Each line mixes characters of two, three and four bytes, characters that need an escape, a
  // stray \xff and a sequence cut short, so that the small piece sizes below cut inside every
  // kind.
  for (int i = 0; i < 3000; ++i) {
    out += "line " + std::to_string(i) +
           " \xc3\x9f \xe2\x80\xa8 <&> \x01\xff\xe2\x82 \xf0\x9f\x98\x80\n";
  }
  noisy->Stdout = out;
  auto control = fullBuild();
  // The worst growth: each control byte becomes a six-character escape, so 50000 bytes turn into
  // 300000. This is what tests the size bound below.
  control->Stdout = std::string(50000, '\x02');
  auto bare = std::make_shared<Build>();
  // The null entry makes sure that the pieces treat a missing record just as the one-piece encoder
  // does.
  const BuildList builds = {noisy, bare, control, nullptr};

  for (size_t piece : {size_t{4}, size_t{7}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
    // The encoder is taken by value because Next advances it; each call therefore needs a fresh
    // one, which is spent when Done says so.
    auto joined = [&](BuildsEncoder encoder) {
      std::string all;
      while (!encoder.Done()) {
        std::string next;
        encoder.Next(next, piece);
        // Eight times the piece leaves room for the sixfold growth of escapes, and the 2048 for
        // the other fields, which matter most with tiny pieces: a piece of 4 may give up to 2080
        // bytes.
        EXPECT_LE(next.size(), 8 * piece + 2048) << piece;
        all += next;
      }
      return all;
    };
    for (BuildForm form : {BuildForm::ApiSummary, BuildForm::ApiFull}) {
      std::string want;
      EncodeBuildsInto(want, builds, form);
      // A plain == inside EXPECT_TRUE, since EXPECT_EQ would print both texts on a mismatch, and
      // they run to hundreds of kilobytes.
      EXPECT_TRUE(joined(BuildsEncoder(builds, form)) == want) << piece;
      std::string empty;
      EncodeBuildsInto(empty, {}, form);
      EXPECT_EQ(joined(BuildsEncoder(BuildList{}, form)), empty);
    }
    for (const auto& b : {noisy, control, bare}) {
      std::string want;
      EncodeBuildInto(want, *b, BuildForm::ApiFull);
      // A single record has a constructor of its own and must give the bare object, without the
      // list's brackets and indentation.
      EXPECT_TRUE(joined(BuildsEncoder(std::shared_ptr<const Build>(b), BuildForm::ApiFull)) ==
                  want)
          << piece;
    }
  }
}

TEST(EncodeBuildsTest, RoundTripKeepsEveryValue) {
  auto full = fullBuild();
  auto nulls = fullBuild();
  nulls->ID = 4;
  nulls->CommitTime.reset();
  nulls->Commit->Tags.reset();
  auto bare = std::make_shared<Build>();
  bare->ID = 5;
  auto empty_tags = fullBuild();
  empty_tags->ID = 6;
  empty_tags->Commit->Tags.emplace();
  empty_tags->ForgeStatusPosted = "failed: 502 \"bad\"";

  // The IDs run 3, 4, 5, 6 at positions 0 to 3. Decoding has to keep them as written and not
  // number the records anew.
  const BuildList builds = {full, nulls, bare, empty_tags};
  const std::string text = EncodeBuilds(builds);
  EXPECT_NE(text.find("\"CommitTime\": null"), std::string::npos);
  // A field added later is left out while absent, not written as null.
  EXPECT_EQ(text.find("\"ForgeStatusPosted\": null"), std::string::npos);
  EXPECT_NE(text.find("\"Tags\": null"), std::string::npos);
  auto back = decodeOrFail(text);
  ASSERT_EQ(back.size(), builds.size());
  for (size_t i = 0; i < builds.size(); ++i) {
    SCOPED_TRACE(i);
    expectSame(*back[i], *builds[i]);
  }
  EXPECT_FALSE(back[1]->CommitTime.has_value());
  EXPECT_FALSE(back[1]->Commit->Tags.has_value());
  EXPECT_EQ(back[3]->ForgeStatusPosted, empty_tags->ForgeStatusPosted);
  // Encoding again also covers what expectSame does not compare, and the difference between null
  // and empty.
  EXPECT_EQ(EncodeBuilds(back), text);
}

// Times of any year of the format, with nanoseconds and their offsets, and
// absent ones, come back out of the database as they went in.
TEST(EncodeBuildsTest, TimesKeepRangePrecisionAndOffset) {
  // Years 1, 1600, 2300 and 9999 lie outside what 64-bit nanoseconds counted from 1970 can hold,
  // roughly 1677 to 2262, so a single such counter could not pass this test.
  const std::string text = R"([
  {
    "ID": 0,
    "Commit": {
      "Hash": "ab",
      "Time": "0001-01-01T00:00:00.000000001Z",
      "Message": "",
      "Author": "",
      "Tags": null
    },
    "Branch": "main",
    "CreatedAt": "9999-12-31T23:59:59.999999999Z",
    "StatusCode": 0,
    "Stdout": "",
    "BuildPath": "",
    "ArtifactPath": "",
    "Slug": "",
    "CommitTime": "1600-02-29T12:00:00+05:30",
    "StartedAt": "2025-03-07T19:35:09.25+05:30",
    "StoppedAt": "2300-01-01T00:00:00-08:00",
    "Duration": 0
  }
])";
  auto back = decodeOrFail(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(EncodeBuilds(back), text);
  // The offset is kept for writing but does not take part in the comparison: 19:35:09.25 at +05:30
  // is the same instant as 14:05:09.25 UTC.
  EXPECT_EQ(*back[0]->StartedAt, ParseRFC3339("2025-03-07T14:05:09.25Z").value());
  // A record that never had a time is written with the zero time.
  auto bare = decodeOrFail(R"([{"ID": 1}])");
  ASSERT_EQ(bare.size(), 1u);
  // CreatedAt is not nullable, so its absence shows as the start of year 1, while the optional
  // times are written as null.
  EXPECT_NE(EncodeBuilds(bare).find("\"CreatedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

// Read a few bytes at a time, every token and escape is cut somewhere: the
// records come out the same as from the whole text, and so do the errors.
TEST(DecodeBuildsTest, StreamedInSmallPiecesDecodesTheSame) {
  auto multi = fullBuild();
  // Characters of three and four bytes, escapes and a long plain run, so that small reads cut
  // inside each of them.
  multi->Stdout = "\xe2\x82\xac \xf0\x9f\x8e\x89 \\ \"q\" \x01 " + std::string(3000, 'x');
  multi->Commit->Message = "\xf0\x9f\x98\x80 smile";
  std::string text = EncodeBuilds({fullBuild(), multi, std::make_shared<Build>()});
  // Escapes that the encoder does not write.
  text.insert(1, R"( {"Branch": "a\/b\u00e9\ud83d\ude00", "ID": -0, "X": [1.5e3, true, null]},)");
  const auto whole = decodeOrFail(text);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0]->Branch, "a/b\xc3\xa9\xf0\x9f\x98\x80");
  for (size_t piece : {1u, 2u, 3u, 5u, 7u, 64u}) {
    size_t at = 0;
    // Gives at most `piece` bytes and never more than the buffer holds. Once the text is used up
    // the minimum is 0, which tells the decoder that the input has ended.
    const ReadSome read = [&](char* buf, size_t capacity) -> Result<size_t> {
      const size_t n = std::min({piece, capacity, text.size() - at});
      text.copy(buf, n, at);
      at += n;
      return n;
    };
    auto got = DecodeBuildsFrom(read);
    ASSERT_TRUE(got.ok()) << piece << ": " << got.error();
    ASSERT_EQ(got->size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) expectSame(*(*got)[i], *whole[i]);
    EXPECT_EQ(EncodeBuilds(*got), EncodeBuilds(whole));
  }
  const ReadSome failing = [](char*, size_t) -> Result<size_t> { return Error{"disk on fire"}; };
  // A read error must come out as an error carrying the reader's message, and not be taken for the
  // end of the text.
  auto failed = DecodeBuildsFrom(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("disk on fire"), std::string::npos) << failed.error();
}

// The unknown object holds an "ID" of 99 of its own. Skipping must cover the whole nested value,
// or that 99 would replace the 7.
TEST(DecodeBuildsTest, KeysIgnoreCaseAndUnknownKeys) {
  auto got = decodeOrFail(R"([
    {"id": 7, "BRANCH": "dev", "createdat": "2025-03-07T15:05:09+01:00",
     "commit": {"HASH": "abc", "tags": ["t"], "Extra": [1, {"x": null}]},
     "unknown": {"ID": 99, "a": [[], {}]}, "more": 1.5, "Duration": null,
     "stoppedAt": "2025-03-07T14:05:09.5Z", "statuscode": 2},
    {}
  ])");
  ASSERT_EQ(got.size(), 2u);
  const Build& b = *got[0];
  EXPECT_EQ(b.ID, 7);
  EXPECT_EQ(b.Branch, "dev");
  // 15:05:09 at +01:00 is 14:05:09 UTC.
  EXPECT_EQ(b.CreatedAt, at(2025, 3, 7, 14, 5, 9));
  ASSERT_TRUE(b.Commit.has_value());
  EXPECT_EQ(b.Commit->Hash, "abc");
  EXPECT_EQ(b.Commit->Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(b.StoppedAt, at(2025, 3, 7, 14, 5, 9, 500'000'000));
  EXPECT_EQ(b.StatusCode, 2);
  EXPECT_FALSE(b.Duration.has_value());
  EXPECT_EQ(b.GetStatusCode(), 1);
  // Absent fields stay at their zero values.
  expectSame(*got[1], Build{});
}

// Every key that names a field sets it, whatever its case, so the last one
// wins; a null leaves a plain field as it was, and a second commit object
// fills in the first.
TEST(DecodeBuildsTest, LaterKeyForAFieldWins) {
  // Null acts by the kind of field: a plain Branch keeps "a", but the optional Duration loses its
  // 5 and a Commit is removed whole. In a second commit object Tags replace the earlier list and
  // are not appended to it, giving y and z without x.
  const struct {
    const char* text;
    const char* same_as;
  } cases[] = {
      {R"([{"branch": "a", "Branch": "b", "BRANCH": "c"}])", R"([{"Branch": "c"}])"},
      {R"([{"Branch": "b", "branch": "a"}])", R"([{"Branch": "a"}])"},
      {R"([{"Branch": "a", "Branch": "b"}])", R"([{"Branch": "b"}])"},
      {R"([{"ID": 1, "id": 2, "Stdout": "x", "Stdout": ""}])", R"([{"ID": 2}])"},
      {R"([{"Branch": "a", "Branch": null}])", R"([{"Branch": "a"}])"},
      {R"([{"Duration": 5, "Duration": null, "StartedAt": null,)"
       R"( "StartedAt": "2025-03-07T14:05:09Z"}])",
       R"([{"StartedAt": "2025-03-07T14:05:09Z"}])"},
      {R"([{"Commit": {"Hash": "h", "Tags": ["x"], "hash": "i"},)"
       R"( "commit": {"Author": "w", "Tags": ["y", "z"]}}])",
       R"([{"Commit": {"Hash": "i", "Author": "w", "Tags": ["y", "z"]}}])"},
      {R"([{"Commit": {"Hash": "h"}, "Commit": null}])", R"([{}])"},
  };
  for (const auto& c : cases) {
    // Both sides go through the encoder, so every field it writes is compared, including those a
    // case does not mention.
    EXPECT_EQ(EncodeBuilds(decodeOrFail(c.text)), EncodeBuilds(decodeOrFail(c.same_as))) << c.text;
  }
}

// A file with text that is not Unicode still loads: each maximal ill-formed
// run of bytes and each \u escape of an unpaired surrogate reads as one
// U+FFFD, the same whole or read in pieces, and what is read writes back
// and reads again unchanged.
TEST(DecodeBuildsTest, TextThatIsNotUnicodeReadsAsReplacement) {
  // The number of replacements is what the cases are about. In
  // \xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41 the runs are e1 80, e2, f0 91 92 and f1 bf, so four
  // replacements come before the A.
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string in;  // inside the JSON string, as written in the file
    std::string out;
  } cases[] = {
      {"\xff", r},
      {"a\xff\xfe!", "a" + r + r + "!"},
      {"\x80\xbf", r + r},                             // continuations alone
      {"\xc0\xaf", r + r},                             // overlong lead
      {"\xe2\x82", r},                                 // cut short by the quote
      {"\xe2\x82x\xe2\x82\xac", r + "x\xe2\x82\xac"},  // cut short by a character
      {"\xf0\x9f\x98", r},                             // three of four
      {"\xf0\x80\x80", r + r + r},                     // overlong: no subpart
      {"\xed\xa0\x80", r + r + r},                     // an encoded surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", r + r + r + r + r},     // no such lead
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", r + r + r + r + "A"},
      {R"(\ud800)", r},
      {R"(\udc00)", r},
      {R"(\ud800x)", r + "x"},
      {R"(\ud800\u0041)", r + "A"},
      {R"(\udc00\ud800)", r + r},
      {R"(\ud800\ud800\udc00)", r + "\xf0\x90\x80\x80"},
      {R"(\ud83d\ude00\ud83d)", "\xf0\x9f\x98\x80" + r},
  };
  for (const auto& c : cases) {
    // Branch follows the damaged string to show that the decoder finds the closing quote and goes
    // on, even where a sequence is cut short by that quote.
    const std::string text = R"([{"Stdout": ")" + c.in + R"(", "Branch": "b"}])";
    const auto whole = decodeOrFail(text);
    ASSERT_EQ(whole.size(), 1u) << c.in;
    EXPECT_EQ(whole[0]->Stdout, c.out) << c.in;
    EXPECT_EQ(whole[0]->Branch, "b") << c.in;
    size_t at = 0;
    // One byte a call, so each sequence and each surrogate pair is split at every possible place.
    // Returning 0 marks the end.
    const auto bytewise = DecodeBuildsFrom([&](char* buf, size_t) -> Result<size_t> {
      if (at == text.size()) return size_t{0};
      buf[0] = text[at++];
      return size_t{1};
    });
    ASSERT_TRUE(bytewise.ok()) << c.in << ": " << bytewise.error();
    EXPECT_EQ(EncodeBuilds(*bytewise), EncodeBuilds(whole)) << c.in;
    const std::string encoded = EncodeBuilds(whole);
    // The first reading settles the text: replacements are valid characters, so from then on
    // encoding and decoding change nothing.
    EXPECT_EQ(EncodeBuilds(decodeOrFail(encoded)), encoded) << c.in;
  }
}

TEST(DecodeBuildsTest, Rejects) {
  // Errors name the record by its position from zero and the field by its proper spelling: {"id":
  // true} is reported as ID. Numbers must be written as integers within 64 signed bits, so 1e3 is
  // refused although its value is whole, and so is 18446744073709551615.
  const struct {
    const char* text;
    const char* mention;  // part of the error text
  } cases[] = {
      {"", "parse error"},
      {"{}", "array"},
      {"42", "array"},
      {"\"x\"", "array"},
      {"null", "array"},
      {"[", "parse error"},
      {"[] []", "parse error"},
      {"[1]", "build 0"},
      {"[null]", "build 0"},
      {"[[]]", "build 0"},
      {R"([{}, {"ID": "1"}])", "build 1 field \"ID\""},
      {R"([{"ID": 1.5}])", "ID"},
      {R"([{"ID": 1e3}])", "ID"},
      {R"([{"ID": 18446744073709551615}])", "ID"},
      {R"([{"id": true}])", "ID"},
      {R"([{"Branch": 1}])", "Branch"},
      {R"([{"Stdout": ["a"]}])", "Stdout"},
      {R"([{"CreatedAt": "yesterday"}])", "CreatedAt"},
      {R"([{"StartedAt": 5}])", "StartedAt"},
      {R"([{"Duration": "1s"}])", "Duration"},
      {R"([{"Commit": "abc"}])", "Commit"},
      {R"([{"Commit": []}])", "Commit"},
      {R"([{"Commit": {"Time": "2025-03-07"}}])", "Time"},
      {R"([{"Commit": {"Tags": "x"}}])", "Tags"},
      {R"([{"Commit": {"Tags": [1]}}])", "Tags"},
      {R"([{"Commit": {"Hash": {}}}])", "Hash"},
      {"[{\"Stdout\": \"a\nb\"}]", "parse error"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBuilds(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error().find(c.mention), std::string::npos) << c.text << " -> " << got.error();
  }
}

TEST(DecodeBuildsTest, DeepNestingIsNoCrash) {
  // The nested arrays sit under an unknown key and have to be skipped. A parser that called itself
  // once for each of the 100000 levels could run out of stack.
  std::string text = R"([{"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_EQ(decodeOrFail(text).size(), 1u);
  text = std::string(100000, '[');
  // The same depth without closing brackets must end as an ordinary error.
  EXPECT_FALSE(DecodeBuilds(text).ok());
}

// ---------------------------------------------------------------------------
// The database file

std::set<std::string> listDir(const std::string& dir) {
  // A set, so comparisons do not depend on the order in which readdir returns names. A directory
  // that cannot be opened gives the same empty set as an empty one.
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// A missing file and an empty one look alike here. That is enough for comparisons with an encoded
// log, which is at least "[]".
std::string readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text.ok() ? *text : std::string();
}

mode_t currentUmask() {
  // umask can only be read by setting it, so it is put back at once. The mask belongs to the whole
  // process; do not call this while other threads create files.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

class DatabaseTest : public ::testing::Test {
 protected:
  // Creates the directory but no db.json. A test has to write one or call Load before its first
  // save can succeed.
  void SetUp() override { ASSERT_EQ(mkdir(dataDir().c_str(), 0777), 0); }

  std::string dataDir() const { return m_tmp.path() + "/data"; }
  std::string tmpDir() const { return m_tmp.path(); }
  std::string dbFile() const { return dataDir() + "/db.json"; }

  // Appends a build the way the trigger does, which saves.
  static Status addAndSave(BuildLog& log, const std::string& branch, size_t output = 0) {
    // `output` sets the size of the record, which the tests with a file size limit use to make a
    // save fit or fail.
    Build b;
    b.Branch = branch;
    b.Stdout.assign(output, 'o');
    auto added = log.Append(std::move(b));
    return added.ok() ? Ok() : Status(Error{added.error()});
  }

  // What db.json must hold after a successful save, byte for byte.
  static std::string encoded(const BuildLog& log) { return EncodeBuilds(log.Snapshot()); }

 private:
  TempDir m_tmp;
};

TEST_F(DatabaseTest, LoadCreatesEmptyDatabase) {
  BuildLog log(dataDir());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(log.Load().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN: no db file found, creating new one\n"), std::string::npos) << err;
  EXPECT_TRUE(log.Snapshot().empty());
  // Creation writes a final newline, which the encoder does not, so this text differs from
  // encoded(log).
  EXPECT_EQ(readOrEmpty(dbFile()), "[]\n");
  struct stat st {};
  ASSERT_EQ(stat(dbFile().c_str(), &st), 0);
  // The mode any newly created file would have: with a umask of 022 this is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
}

TEST_F(DatabaseTest, LoadReplacesBuilds) {
  auto full = fullBuild();
  full->ID = 0;
  ASSERT_TRUE(WriteFile(dbFile(), EncodeBuilds({full}), 0644).ok());
  BuildLog log(dataDir());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(log.Load().ok());
  // The file exists, so there is no warning about creating one.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(log.Snapshot().size(), 1u);
  expectSame(*log.Get(0), *full);
}

TEST_F(DatabaseTest, LoadOfBadFileFails) {
  BuildLog log(dataDir());
  // The last text is an empty file. It exists, so it is a parse error and not a reason to start a
  // new database.
  for (const char* text : {"{\"ID\": 1}", "[1, 2", ""}) {
    ASSERT_TRUE(WriteFile(dbFile(), text, 0644).ok());
    const Status loaded = log.Load();
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_TRUE(loaded.error().starts_with("failed to parse db file:")) << loaded.error();
  }
}

TEST_F(DatabaseTest, LoadFailsWhenFileCannotBeCreated) {
  // The directory itself does not exist, so the file can be neither opened nor created.
  BuildLog log(dataDir() + "/missing");
  const Status loaded = log.Load();
  ASSERT_FALSE(loaded.ok());
  // regex_match has to cover the whole message, so any added or changed wording fails here.
  EXPECT_TRUE(std::regex_match(
      loaded.error(),
      std::regex("unable to create db fileopen .*missing/db.json: no such file or directory")))
      << loaded.error();
}

TEST_F(DatabaseTest, SaveWritesLogAndKeepsBackup) {
  BuildLog log(dataDir());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(log.Load().ok());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(addAndSave(log, "main").ok());
  EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));
  auto back = decodeOrFail(readOrEmpty(dbFile()));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->Branch, "main");

  std::string backup;
  // The backup's name depends on the clock, so it is found as the entry that is not db.json. The
  // count of two afterwards shows that there was just one.
  for (const auto& name : listDir(dataDir())) {
    if (name != "db.json") backup = name;
  }
  ASSERT_EQ(listDir(dataDir()).size(), 2u) << backup;
  EXPECT_TRUE(backup.starts_with("db-") && backup.ends_with(".json")) << backup;
  // The backup holds the file as it was before the save, down to the newline that Load wrote.
  EXPECT_EQ(readOrEmpty(dataDir() + "/" + backup), "[]\n");
  struct stat st {};
  ASSERT_EQ(stat(dbFile().c_str(), &st), 0);
  // The save must not leave db.json with narrower permissions than a plain creation would give.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
}

TEST_F(DatabaseTest, TwoSavesInOneSecondLeaveOneBackup) {
  // Repeated in the rare case that the two saves straddle a second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt starts from an empty directory, or backups of an earlier attempt would spoil
    // the listing.
    for (const auto& name : listDir(dataDir())) unlink((dataDir() + "/" + name).c_str());
    ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
    BuildLog log(dataDir());
    // Taken before the saves and compared after them: if the stamp is still the same, both saves
    // fell within that second.
    const std::string stamp = FormatLocalStamp(Now());
    ASSERT_TRUE(addAndSave(log, "main").ok());
    const std::string before_second = encoded(log);
    ASSERT_TRUE(addAndSave(log, "dev").ok());
    if (FormatLocalStamp(Now()) != stamp) continue;

    const std::string backup = "db-" + stamp + ".json";
    EXPECT_EQ(listDir(dataDir()), (std::set<std::string>{"db.json", backup}));
    // The second save reuses the name, so what remains is the state between the two saves, and the
    // "[]" from before the first is gone.
    EXPECT_EQ(readOrEmpty(dataDir() + "/" + backup), before_second);
    EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));
    return;
  }
  FAIL() << "saves never fell within one second";
}

// Load is not called, so there is nothing to back up. The save has to fail and name the file, and
// it must not create a database holding just the new record.
TEST_F(DatabaseTest, SaveWithoutDatabaseWritesNothing) {
  BuildLog log(dataDir());
  const Status st = addAndSave(log, "main");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find(dbFile()), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("no such file or directory"), std::string::npos) << st.error();
  EXPECT_TRUE(listDir(dataDir()).empty());
}

// Lowers the file size limit so that writing a large file fails part way;
// root is bound by it too.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the code under test can handle.
    m_old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = m_old;
    // Only the soft limit is lowered; raising it again up to an unchanged hard limit needs no
    // privilege. The limit holds for the whole process, so keep the scope around the failing call
    // alone.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    // The limit goes back before the signal handler, so no write meets the low limit with the
    // default action in place.
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_old_handler);
  }

 private:
  rlimit m_old{};
  sighandler_t m_old_handler;
};

TEST_F(DatabaseTest, FailedWriteKeepsOldDatabase) {
  BuildLog log(dataDir());
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  // About a hundred bytes of output, saved before any limit, give the old file something worth
  // losing.
  ASSERT_TRUE(addAndSave(log, "main", 100).ok());
  const std::string old = readOrEmpty(dbFile());

  Status st;
  {
    ScopedFileSizeLimit limit(4096);
    // The record needs 64 KiB where 4096 bytes are allowed, so the write fails after it has begun
    // and not on opening the file.
    st = addAndSave(log, "dev", size_t{64} * 1024);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("write"), std::string::npos) << st.error();
  EXPECT_EQ(readOrEmpty(dbFile()), old);
  // The append was taken back: memory holds what the file holds.
  EXPECT_EQ(encoded(log), old);
  // No temp file is left behind: only db.json and backups.
  for (const auto& name : listDir(dataDir())) {
    EXPECT_TRUE(name == "db.json" || (name.starts_with("db-") && name.ends_with(".json"))) << name;
  }

  // The next save, with room again, writes the whole log, and the next ID
  // is the position the failed append had.
  ASSERT_TRUE(addAndSave(log, "again", size_t{64} * 1024).ok());
  auto back = decodeOrFail(readOrEmpty(dbFile()));
  ASSERT_EQ(back.size(), 2u);
  // The failed append must not use up its ID, or IDs and positions would drift apart.
  EXPECT_EQ(back[1]->ID, 1);
  EXPECT_EQ(back[1]->Branch, "again");
  EXPECT_EQ(back[1]->Stdout.size(), 64u * 1024);
}

// A save that fails after its backup still leaves only the newest backups:
// saves retried on a full disk must not fill it further.
TEST_F(DatabaseTest, FailedSaveStillKeepsOnlyTheNewestBackups) {
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  for (int day = 1; day <= 4; ++day) {
    const std::string name = "db-2020-01-0" + std::to_string(day) + " 00:00:00.json";
    ASSERT_TRUE(WriteFile(dataDir() + "/" + name, "[]", 0666).ok());
  }
  // Keeps two. The four old backups and the one this save makes come to five, so the new one and
  // that of 2020-01-04 remain.
  BuildLog log(dataDir(), 2);
  {
    ScopedFileSizeLimit limit(4096);
    // The backup is a copy of the two bytes "[]" and fits under the limit; only the write of the
    // new database fails.
    ASSERT_FALSE(addAndSave(log, "dev", size_t{64} * 1024).ok());
  }
  size_t backups = 0;
  // Stamped names begin with the year, so "db-2" counts backups and leaves db.json out.
  for (const auto& name : listDir(dataDir())) backups += name.starts_with("db-2");
  EXPECT_EQ(backups, 2u);
  EXPECT_FALSE(Exists(dataDir() + "/db-2020-01-03 00:00:00.json"));
}

TEST_F(DatabaseTest, SavesKeepOnlyTheNewestBackups) {
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  // Backups an earlier version left, oldest first, and files that only look
  // like backups.
  for (int day = 1; day <= 6; ++day) {
    const std::string name = "db-2020-01-0" + std::to_string(day) + " 00:00:00.json";
    ASSERT_TRUE(WriteFile(dataDir() + "/" + name, "[]", 0666).ok());
  }
  for (const char* decoy :
       {"db-notes.json", "db-2020-01-01.json", "db-2020-01-01 00:00:00.json~"}) {
    ASSERT_TRUE(WriteFile(dataDir() + "/" + decoy, "keep", 0666).ok());
  }
  BuildLog log(dataDir(), 3);
  ASSERT_TRUE(addAndSave(log, "main").ok());
  // Only the year is compared, because the second in which the save ran is not known here.
  const std::string newest = "db-" + FormatLocalStamp(Now()).substr(0, 4);
  std::set<std::string> backups;
  for (const auto& name : listDir(dataDir())) {
    // 27 is "db-" with 3 characters, the stamp "2020-01-06 00:00:00" with 19 and ".json" with 5.
    // The decoys have other lengths or endings.
    if (name.size() == 27 && name.starts_with("db-2") && name.ends_with(".json")) {
      backups.insert(name);
    }
  }
  ASSERT_EQ(backups.size(), 3u);
  // With a limit of 3, the new backup and the two latest old ones stay, so days 1 to 4 are
  // removed.
  EXPECT_TRUE(backups.count("db-2020-01-06 00:00:00.json"));
  EXPECT_TRUE(backups.count("db-2020-01-05 00:00:00.json"));
  EXPECT_TRUE(backups.rbegin()->starts_with(newest)) << *backups.rbegin();
  for (const char* decoy :
       {"db-notes.json", "db-2020-01-01.json", "db-2020-01-01 00:00:00.json~"}) {
    // Pruning must match the full name pattern: files that merely resemble a backup keep their
    // content.
    EXPECT_EQ(readOrEmpty(dataDir() + "/" + decoy), "keep") << decoy;
  }

  // 0 keeps every backup, as before.
  BuildLog all(dataDir(), 0);
  ASSERT_TRUE(all.Load().ok());
  // Older than every other backup, so it would be the first to go if 0 were taken as a limit.
  ASSERT_TRUE(WriteFile(dataDir() + "/db-2019-01-01 00:00:00.json", "[]", 0666).ok());
  ASSERT_TRUE(addAndSave(all, "dev").ok());
  EXPECT_TRUE(Exists(dataDir() + "/db-2019-01-01 00:00:00.json"));
}

// A db.json that exists but cannot be read now (here: no read permission
// for the server's user) is an error, and is never truncated or replaced.
TEST_F(DatabaseTest, LoadNeverWipesAFileItCannotOpen) {
  const std::string kept = "[{\"ID\": 0, \"Branch\": \"main\"}]";
  ASSERT_TRUE(WriteFile(dbFile(), kept, 0666).ok());
  // Writable but not readable: a Load that answered the failed read by creating the file anew
  // would succeed in truncating it, and the test would notice.
  ASSERT_EQ(::chmod(dbFile().c_str(), 0222), 0);
  // Root reads whatever the mode says: load as an unprivileged user.
  ASSERT_EQ(::chmod(tmpDir().c_str(), 0755), 0);
  // Opened to everyone, so that the unprivileged user can reach the file, and could also create
  // others beside it.
  ASSERT_EQ(::chmod(dataDir().c_str(), 0777), 0);
  const std::string dir = dataDir();
  // Runs in a child process, so giving up root does not affect the other tests. The group is
  // changed first, as this is no longer possible after setuid. Exit status 3 means the change of
  // user failed, 2 that Load gave the wrong result, 0 that it refused as expected.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        BuildLog log(dir);
        const Status loaded = log.Load();
        std::_Exit(!loaded.ok() && loaded.error().starts_with("unable to open db file") ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  // Readable again, so that the content can be compared when the test does not run as root.
  ASSERT_EQ(::chmod(dbFile().c_str(), 0644), 0);
  EXPECT_EQ(readOrEmpty(dbFile()), kept);
  EXPECT_EQ(listDir(dataDir()), std::set<std::string>{"db.json"});
}

TEST_F(DatabaseTest, SaveOverDirectoryFailsCleanly) {
  // db.json that is a directory cannot be backed up or replaced.
  ASSERT_EQ(mkdir(dbFile().c_str(), 0777), 0);
  BuildLog log(dataDir());
  EXPECT_FALSE(addAndSave(log, "main").ok());
  // Neither a backup nor a temporary file may remain from the attempt.
  EXPECT_EQ(listDir(dataDir()), std::set<std::string>{"db.json"});
}

TEST_F(DatabaseTest, ConcurrentAppendsKeepIdsEqualToPositions) {
  BuildLog log(dataDir());
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(addAndSave(log, std::to_string(t)).ok());
    });
  }
  for (auto& thread : threads) thread.join();
  const BuildList builds = log.Snapshot();
  ASSERT_EQ(builds.size(), 20u);
  // Giving out the ID and adding the record have to be one step under concurrency. Two threads
  // reading the same size would produce a duplicate ID.
  for (size_t i = 0; i < builds.size(); ++i) EXPECT_EQ(builds[i]->ID, int64_t(i));
  // Saves must reach the file in the order of the appends. If an older snapshot were written last,
  // the file would lack records that memory has.
  EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));
}

// A snapshot keeps the records as they were: changes replace records, never
// edit them in place.
TEST_F(DatabaseTest, FinishReplacesTheRecordAndSaves) {
  BuildLog log(dataDir());
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  ASSERT_TRUE(addAndSave(log, "main").ok());
  const auto started = log.Start(0);
  ASSERT_TRUE(started && started->StartedAt);
  // Taken while the build is running, so the checks after Finish show whether the shared record
  // was edited in place.
  const BuildList before = log.Snapshot();
  ASSERT_TRUE(log.Finish(0, 2, "\nout\n").ok());
  EXPECT_FALSE(before[0]->StoppedAt);
  EXPECT_EQ(before[0]->Stdout, "");
  const auto done = log.Get(0);
  EXPECT_EQ(done->StatusCode, 2);
  EXPECT_EQ(done->Stdout, "\nout\n");
  ASSERT_TRUE(done->StoppedAt && done->Duration);
  EXPECT_EQ(*done->Duration, *done->StoppedAt - *done->StartedAt);
  EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));
  // No record has ID 7: Finish reports an error and Start returns null, and neither adds a record.
  EXPECT_FALSE(log.Finish(7, 0, "").ok());
  EXPECT_FALSE(log.Start(7));
}

// Builds that never ran end without a Duration; those that ended already
// are left as they are; one save covers them all.
TEST_F(DatabaseTest, FinishEachEndsTheUnfinishedWithOneSave) {
  BuildLog log(dataDir());
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  for (const char* branch : {"a", "b", "c"}) ASSERT_TRUE(addAndSave(log, branch).ok());
  ASSERT_TRUE(log.Start(1));
  ASSERT_TRUE(log.Finish(2, 0, "\ndone\n").ok());
  const std::string saved_before = readOrEmpty(dbFile());

  // Build 0 is still queued, 1 is running, 2 has ended and 9 does not exist. Only 0 and 1 are
  // ended, hence the two results, and the unknown ID is passed over without an error.
  auto ended = log.FinishEach({0, 1, 2, 9}, -1, "\nstopped\n");
  ASSERT_TRUE(ended.ok()) << ended.error();
  ASSERT_EQ(ended->size(), 2u);
  const auto never_ran = log.Get(0), ran = log.Get(1), done = log.Get(2);
  EXPECT_EQ(never_ran->StatusCode, -1);
  EXPECT_EQ(never_ran->Stdout, "\nstopped\n");
  EXPECT_TRUE(never_ran->StoppedAt);
  // A duration needs a start. Build 0 has none, so the field stays empty although StoppedAt is
  // set.
  EXPECT_FALSE(never_ran->Duration);
  EXPECT_EQ(never_ran->GetStatusCode(), 1);
  ASSERT_TRUE(ran->StoppedAt && ran->Duration);
  EXPECT_EQ(*ran->Duration, *ran->StoppedAt - *ran->StartedAt);
  EXPECT_EQ(done->Stdout, "\ndone\n");
  EXPECT_EQ(done->StatusCode, 0);
  EXPECT_NE(readOrEmpty(dbFile()), saved_before);
  EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));

  // Nothing left to end: no save at all.
  ASSERT_TRUE(::unlink(dbFile().c_str()) == 0);
  // With db.json gone a save would fail, as it does in SaveWithoutDatabaseWritesNothing. Success
  // here, with the file still absent, shows that no save was tried.
  auto again = log.FinishEach({0, 1, 2}, -1, "\nstopped\n");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(Exists(dbFile()));
}

// The save writes the log in pieces; the file must be byte for byte what the
// one-piece encoder makes, also for outputs far larger than a piece with
// multi-byte characters and escapes where the pieces are cut.
TEST_F(DatabaseTest, SaveInPiecesMatchesTheEncoder) {
  BuildLog log(dataDir());
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  ASSERT_TRUE(addAndSave(log, "main").ok());
  // The output grows to at least 5 MiB of 23-byte lines, so cuts made at regular sizes fall at
  // changing places within the line, including inside characters and escapes.
  std::string output = "\n";
  while (output.size() < (5u << 20)) output += "line <&> \xc3\xa9\xe2\x82\xac \"q\" \t\xff\x01\n";
  ASSERT_TRUE(log.Start(0));
  ASSERT_TRUE(log.Finish(0, 1, output).ok());
  EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));
  // The output contains the invalid byte \xff, so this also checks that the file stays readable
  // when a build prints such bytes.
  EXPECT_TRUE(DecodeBuilds(readOrEmpty(dbFile())).ok());
}

}  // namespace
}  // namespace kilnyard
