#include "store/build_log.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "cli/config.h"
#include "store/build.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using namespace std::chrono;
using kilnyard::testing::TempDir;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + Nanos{ns};
}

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
  b->CommitTime = at(2025, 3, 7, 1, 2, 3);
  b->StartedAt = at(2025, 3, 7, 14, 6, 1, 1);
  b->StoppedAt = at(2025, 3, 7, 14, 7, 31, 500'000'000);
  b->Duration = Nanos{90'499'999'999};
  return b;
}

void expectSame(const Build& a, const Build& b) {
  EXPECT_EQ(a.ID, b.ID);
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

std::vector<std::shared_ptr<Build>> decodeOrFail(std::string_view text) {
  auto got = DecodeBuilds(text);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : std::vector<std::shared_ptr<Build>>{};
}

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

TEST(BuildTest, ShortSHAAndCommitLine) {
  Build b;
  EXPECT_EQ(b.ShortSHA(), "");
  b.Commit = Commit{"abc", {}, "", "", std::nullopt};
  EXPECT_EQ(b.ShortSHA(), "abc");
  b = *fullBuild();
  EXPECT_EQ(b.ShortSHA(), "01234567");

  const std::string line = CommitLine(*b.Commit);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line,
            "{0123456789abcdef0123456789abcdef01234567 2025-03-07 14:05:09.25 +0000 UTC "
            "Fix <x> & \"y\"\\n\\nbody \xe2\x80\xa8 Ana \xc3\x9f [v1 release]}");
}

TEST(BuildLogTest, Latest) {
  BuildLog log;
  for (const char* branch : {"feature", "main", "main"}) {
    auto b = std::make_shared<Build>();
    b->ID = int64_t(log.Builds.size());
    b->Branch = branch;
    log.Builds.push_back(b);
  }
  auto got = log.Latest("main");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->ID, 2);
  got = log.Latest("feature");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->ID, 0);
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
  EXPECT_EQ(EncodeBuilds({full, bare}), want);

  // Present but empty tags stay an empty array.
  full->Commit->Tags.emplace();
  EXPECT_NE(EncodeBuilds({full}).find("\"Tags\": []\n"), std::string::npos);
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

  const std::vector<std::shared_ptr<Build>> builds = {full, nulls, bare, empty_tags};
  const std::string text = EncodeBuilds(builds);
  EXPECT_NE(text.find("\"CommitTime\": null"), std::string::npos);
  EXPECT_NE(text.find("\"Tags\": null"), std::string::npos);
  auto back = decodeOrFail(text);
  ASSERT_EQ(back.size(), builds.size());
  for (size_t i = 0; i < builds.size(); ++i) {
    SCOPED_TRACE(i);
    expectSame(*back[i], *builds[i]);
  }
  EXPECT_FALSE(back[1]->CommitTime.has_value());
  EXPECT_FALSE(back[1]->Commit->Tags.has_value());
  EXPECT_EQ(EncodeBuilds(back), text);
}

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

TEST(DecodeBuildsTest, ExactKeyWinsOverFoldedKey) {
  for (const char* text : {R"([{"branch": "a", "Branch": "b", "BRANCH": "c"}])",
                           R"([{"Branch": "b", "branch": "a"}])"}) {
    auto got = decodeOrFail(text);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->Branch, "b") << text;
  }
  auto got = decodeOrFail(R"([{"Branch": "a", "Branch": "b"}])");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Branch, "b");
}

TEST(DecodeBuildsTest, Rejects) {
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
      {R"([{"Stdout": "\ud800"}])", "parse error"},
      {"[{\"Stdout\": \"\xff\"}]", "parse error"},
      {"[{\"Stdout\": \"a\nb\"}]", "parse error"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBuilds(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_NE(got.error().find(c.mention), std::string::npos) << c.text << " -> " << got.error();
  }
}

TEST(DecodeBuildsTest, DeepNestingIsNoCrash) {
  std::string text = R"([{"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  EXPECT_EQ(decodeOrFail(text).size(), 1u);
  text = std::string(100000, '[');
  EXPECT_FALSE(DecodeBuilds(text).ok());
}

// ---------------------------------------------------------------------------
// The database file

std::set<std::string> listDir(const std::string& dir) {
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

std::string readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text.ok() ? *text : std::string();
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved_dir = GlobalConfig().DataDir;
    GlobalConfig().DataDir = m_tmp.path() + "/data";
    ASSERT_EQ(mkdir(dataDir().c_str(), 0777), 0);
  }
  void TearDown() override { GlobalConfig().DataDir = m_saved_dir; }

  std::string dataDir() const { return m_tmp.path() + "/data"; }
  std::string dbFile() const { return dataDir() + "/db.json"; }

  // Appends a build the way the trigger does and saves.
  Status addAndSave(BuildLog& log, const std::string& branch, size_t output = 0) {
    std::unique_lock lock(log.Mutex);
    auto b = std::make_shared<Build>();
    b->ID = int64_t(log.Builds.size());
    b->Branch = branch;
    b->Stdout.assign(output, 'o');
    log.Builds.push_back(b);
    return log.Save(std::move(lock));
  }

  std::string encoded(BuildLog& log) {
    std::lock_guard lock(log.Mutex);
    return EncodeBuilds(log.Builds);
  }

 private:
  TempDir m_tmp;
  std::string m_saved_dir;
};

TEST_F(DatabaseTest, LoadCreatesEmptyDatabase) {
  BuildLog log;
  log.Builds.push_back(std::make_shared<Build>());
  ::testing::internal::CaptureStderr();
  log.Load();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN: no db file found, creating new one\n"), std::string::npos) << err;
  EXPECT_TRUE(log.Builds.empty());
  EXPECT_EQ(readOrEmpty(dbFile()), "[]\n");
  struct stat st {};
  ASSERT_EQ(stat(dbFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
}

TEST_F(DatabaseTest, LoadReplacesBuilds) {
  auto full = fullBuild();
  full->ID = 0;
  ASSERT_TRUE(WriteFile(dbFile(), EncodeBuilds({full}), 0644).ok());
  BuildLog log;
  log.Builds.assign(3, std::make_shared<Build>());
  ::testing::internal::CaptureStderr();
  log.Load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(log.Builds.size(), 1u);
  expectSame(*log.Builds[0], *full);
}

TEST_F(DatabaseTest, LoadOfBadFileExits) {
  BuildLog log;
  for (const char* text : {"{\"ID\": 1}", "[1, 2", ""}) {
    ASSERT_TRUE(WriteFile(dbFile(), text, 0644).ok());
    EXPECT_EXIT(log.Load(), ::testing::ExitedWithCode(1), "failed to parse db file:") << text;
  }
}

TEST_F(DatabaseTest, LoadExitsWhenFileCannotBeCreated) {
  GlobalConfig().DataDir = dataDir() + "/missing";
  BuildLog log;
  EXPECT_EXIT(log.Load(), ::testing::ExitedWithCode(1),
              "unable to create db fileopen .*missing/db.json: no such file or directory");
}

TEST_F(DatabaseTest, SaveWritesLogAndKeepsBackup) {
  BuildLog log;
  ::testing::internal::CaptureStderr();
  log.Load();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(addAndSave(log, "main").ok());
  EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));
  auto back = decodeOrFail(readOrEmpty(dbFile()));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->Branch, "main");

  std::string backup;
  for (const auto& name : listDir(dataDir())) {
    if (name != "db.json") backup = name;
  }
  ASSERT_EQ(listDir(dataDir()).size(), 2u) << backup;
  EXPECT_TRUE(backup.starts_with("db-") && backup.ends_with(".json")) << backup;
  EXPECT_EQ(readOrEmpty(dataDir() + "/" + backup), "[]\n");
  struct stat st {};
  ASSERT_EQ(stat(dbFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
}

TEST_F(DatabaseTest, TwoSavesInOneSecondLeaveOneBackup) {
  // Repeated in the rare case that the two saves straddle a second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const auto& name : listDir(dataDir())) unlink((dataDir() + "/" + name).c_str());
    ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
    BuildLog log;
    const std::string stamp = FormatLocalStamp(Now());
    ASSERT_TRUE(addAndSave(log, "main").ok());
    const std::string before_second = encoded(log);
    ASSERT_TRUE(addAndSave(log, "dev").ok());
    if (FormatLocalStamp(Now()) != stamp) continue;

    const std::string backup = "db-" + stamp + ".json";
    EXPECT_EQ(listDir(dataDir()), (std::set<std::string>{"db.json", backup}));
    EXPECT_EQ(readOrEmpty(dataDir() + "/" + backup), before_second);
    EXPECT_EQ(readOrEmpty(dbFile()), encoded(log));
    return;
  }
  FAIL() << "saves never fell within one second";
}

TEST_F(DatabaseTest, SaveWithoutDatabaseWritesNothing) {
  BuildLog log;
  const Status st = addAndSave(log, "main");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find(dbFile()), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("no such file or directory"), std::string::npos) << st.error();
  EXPECT_TRUE(listDir(dataDir()).empty());
}

TEST_F(DatabaseTest, SaveNeedsTheLogLock) {
  BuildLog log;
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  EXPECT_FALSE(log.Save(std::unique_lock<std::mutex>()).ok());
  EXPECT_EQ(listDir(dataDir()), std::set<std::string>{"db.json"});
}

// Lowers the file size limit so that writing a large file fails part way;
// root is bound by it too.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    m_old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = m_old;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_old_handler);
  }

 private:
  rlimit m_old{};
  sighandler_t m_old_handler;
};

TEST_F(DatabaseTest, FailedWriteKeepsOldDatabase) {
  BuildLog log;
  ASSERT_TRUE(WriteFile(dbFile(), "[]", 0666).ok());
  ASSERT_TRUE(addAndSave(log, "main", 100).ok());
  const std::string old = readOrEmpty(dbFile());

  Status st;
  {
    ScopedFileSizeLimit limit(4096);
    st = addAndSave(log, "dev", size_t{64} * 1024);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("write"), std::string::npos) << st.error();
  EXPECT_EQ(readOrEmpty(dbFile()), old);
  // No temp file is left behind: only db.json and backups.
  for (const auto& name : listDir(dataDir())) {
    EXPECT_TRUE(name == "db.json" || (name.starts_with("db-") && name.ends_with(".json"))) << name;
  }

  // The next save, with room again, writes the whole log.
  ASSERT_TRUE(addAndSave(log, "again").ok());
  auto back = decodeOrFail(readOrEmpty(dbFile()));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1]->Stdout.size(), 64u * 1024);
}

TEST_F(DatabaseTest, SaveOverDirectoryFailsCleanly) {
  // db.json that is a directory cannot be backed up or replaced.
  ASSERT_EQ(mkdir(dbFile().c_str(), 0777), 0);
  BuildLog log;
  EXPECT_FALSE(addAndSave(log, "main").ok());
  EXPECT_EQ(listDir(dataDir()), std::set<std::string>{"db.json"});
}

}  // namespace
}  // namespace kilnyard
