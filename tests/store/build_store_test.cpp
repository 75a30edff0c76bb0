// The contract every store of the build log keeps, run against each, and
// what only the SQLite store does (taking db.json in, backups).
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "store/build_log.h"
#include "store/sqlite_store.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using kilnyard::testing::TempDir;

struct JsonStore {
  static constexpr const char* k_name = "json";
};
struct SqliteStore {
  static constexpr const char* k_name = "sqlite";
};

Build build(std::string branch, std::string output = "") {
  Build b;
  b.Branch = std::move(branch);
  b.CreatedAt = Now();
  b.Stdout = std::move(output);
  return b;
}

Build withCommit(Build b, std::string hash) {
  b.Commit = Commit{std::move(hash), Now(), "message", "author", std::nullopt};
  return b;
}

std::vector<int64_t> idsOf(const BuildList& builds) {
  std::vector<int64_t> ids;
  for (const auto& b : builds) ids.push_back(b ? b->ID : -1);
  return ids;
}

template <class Store>
class BuildStoreContract : public ::testing::Test {
 protected:
  Config config() const {
    Config c = DefaultConfig();
    c.DataDir = m_tmp.path();
    c.Store = Store::k_name;
    c.KeepBackups = 0;
    return c;
  }
  // A log of the store, loaded: a fresh one reads what an earlier one wrote.
  std::unique_ptr<BuildLog> open() const {
    auto log = std::make_unique<BuildLog>(config());
    Status loaded = log->Load();
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return log;
  }
  std::shared_ptr<const Build> append(BuildLog& log, Build b) const {
    auto added = log.Append(std::move(b));
    EXPECT_TRUE(added.ok()) << added.error();
    return added.ok() ? *added : nullptr;
  }

  TempDir m_tmp;
};

using Stores = ::testing::Types<JsonStore, SqliteStore>;
TYPED_TEST_SUITE(BuildStoreContract, Stores);

TYPED_TEST(BuildStoreContract, AppendedBuildsKeepTheirPositionsAndSurviveARestart) {
  {
    auto log = this->open();
    EXPECT_EQ(log->Count(), 0);
    for (int i = 0; i < 3; ++i) {
      auto added = this->append(*log, build(i == 1 ? "dev" : "main", "out " + std::to_string(i)));
      ASSERT_TRUE(added);
      EXPECT_EQ(added->ID, i);
    }
  }
  auto log = this->open();
  EXPECT_EQ(log->Count(), 3);
  EXPECT_EQ(idsOf(log->Snapshot()), (std::vector<int64_t>{0, 1, 2}));
  auto one = log->Get(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Branch, "dev");
  EXPECT_EQ(one->Stdout, "out 1");
  EXPECT_FALSE(log->Get(3));
  EXPECT_FALSE(log->Get(-1));
  EXPECT_EQ(this->append(*log, build("main"))->ID, 3);
}

TYPED_TEST(BuildStoreContract, StartFinishAndAmendChangeOneRecordDurably) {
  {
    auto log = this->open();
    this->append(*log, build("main", "started\n"));
    this->append(*log, build("main"));
    this->append(*log, build("dev"));
    auto started = log->Start(0);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->StartedAt);
    EXPECT_FALSE(log->Start(42));
    ASSERT_TRUE(log->Finish(0, 2, "\nmake failed", [](Build& b) { b.Reproducible = true; }).ok());
    EXPECT_FALSE(log->Finish(42, 0, "").ok());

    // Only the unfinished of those named end; a missing ID is skipped.
    auto ended = log->FinishEach({0, 1, 99}, -1, "\ninterrupted");
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_EQ(idsOf(*ended), (std::vector<int64_t>{1}));

    ASSERT_TRUE(log->Amend(2, [](Build& b) { b.ForgeStatusPosted = "success posted"; }).ok());
    EXPECT_FALSE(log->Amend(42, [](Build&) {}).ok());
    // Many in one save; a missing ID is skipped.
    ASSERT_TRUE(log->AmendEach({0, 2, 42}, [](Build& b) { b.Kept = true; }).ok());
  }
  auto log = this->open();
  auto first = log->Get(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->StatusCode, 2);
  EXPECT_EQ(first->Stdout, "started\n\nmake failed");
  ASSERT_TRUE(first->StoppedAt && first->StartedAt && first->Duration);
  EXPECT_EQ(*first->Duration, *first->StoppedAt - *first->StartedAt);
  EXPECT_EQ(first->Reproducible, true);
  EXPECT_EQ(first->Kept, true);
  EXPECT_EQ(log->Get(2)->Kept, true);
  EXPECT_FALSE(log->Get(1)->Kept);
  auto second = log->Get(1);
  EXPECT_EQ(second->StatusCode, -1);
  EXPECT_EQ(second->Stdout, "\ninterrupted");
  EXPECT_FALSE(second->Duration);
  EXPECT_EQ(log->Get(2)->ForgeStatusPosted, "success posted");
  EXPECT_FALSE(log->Get(2)->StoppedAt);
}

TYPED_TEST(BuildStoreContract, PagesAndBranchQueries) {
  auto log = this->open();
  // 0 main ok, 1 dev fail, 2 main fail, 3 main ok without commit, 4 main
  // running, 5 dev queued.
  for (int i = 0; i < 6; ++i) {
    this->append(*log, withCommit(build(i % 4 == 1 || i == 5 ? "dev" : "main"),
                                  i == 3 ? "" : "c" + std::to_string(i)));
  }
  ASSERT_TRUE(log->Amend(3, [](Build& b) { b.Commit.reset(); }).ok());
  ASSERT_TRUE(log->Finish(0, 0, "").ok());
  ASSERT_TRUE(log->Finish(1, 1, "").ok());
  ASSERT_TRUE(log->Finish(2, 2, std::string(5000, 'x') + "\nbuild cancelled").ok());
  ASSERT_TRUE(log->Finish(3, 0, "").ok());
  log->Start(4);

  EXPECT_EQ(idsOf(log->Page(INT64_MAX, 4)), (std::vector<int64_t>{5, 4, 3, 2}));
  EXPECT_EQ(idsOf(log->Page(2, 10)), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(idsOf(log->Page(5, 2, std::string("main"))), (std::vector<int64_t>{4, 3}));
  EXPECT_EQ(idsOf(log->Page(INT64_MAX, 10, std::string("dev"))), (std::vector<int64_t>{5, 1}));
  EXPECT_TRUE(log->Page(0, 10).empty());
  EXPECT_TRUE(log->Page(INT64_MIN, 10).empty());
  EXPECT_TRUE(log->Page(INT64_MAX, 10, std::string("nope")).empty());

  EXPECT_EQ((*log->Latest("main"))->ID, 4);
  EXPECT_FALSE(log->Latest("ma").ok());
  EXPECT_EQ(log->LatestSuccess("main")->Commit->Hash, "c0");
  EXPECT_FALSE(log->LatestSuccess("dev"));
  EXPECT_EQ(log->PreviousStopped("main", 4)->ID, 3);
  EXPECT_EQ(log->PreviousStopped("main", 3)->ID, 2);
  EXPECT_FALSE(log->PreviousStopped("main", 0));
  EXPECT_EQ(log->PreviousStopped("dev", 5)->ID, 1);

  EXPECT_EQ(idsOf(log->Unfinished()), (std::vector<int64_t>{4, 5}));
  const TimePoint later = Now() + std::chrono::hours(1);
  EXPECT_EQ(idsOf(log->StoppedSince(TimePoint{})), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(log->StoppedSince(later).empty());
  // Within the same second as a stop: the fraction counts.
  const TimePoint stop = *log->Get(3)->StoppedAt;
  EXPECT_EQ(idsOf(log->StoppedSince(stop)).back(), 3);
  EXPECT_TRUE(log->StoppedSince(stop + std::chrono::nanoseconds(1)).empty());
  // Asked for a tail, a record holds at least that much of its output's end.
  const BuildList tails = log->StoppedSince(TimePoint{}, 100);
  ASSERT_EQ(tails.size(), 4u);
  EXPECT_GE(tails[2]->Stdout.size(), 100u);
  EXPECT_TRUE(tails[2]->Stdout.ends_with("x\nbuild cancelled"));
  EXPECT_EQ(tails[0]->Stdout, "");
}

TYPED_TEST(BuildStoreContract, UnfinishedBuildsAreFoundAfterARestart) {
  {
    auto log = this->open();
    this->append(*log, build("main"));
    this->append(*log, build("main"));
    this->append(*log, build("dev"));
    log->Start(1);
    ASSERT_TRUE(log->Finish(0, 0, "").ok());
  }
  auto log = this->open();
  const BuildList unfinished = log->Unfinished();
  EXPECT_EQ(idsOf(unfinished), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(StatusOf(*unfinished[0]), BuildStatus::Running);
  EXPECT_EQ(StatusOf(*unfinished[1]), BuildStatus::Queued);
}

// Writes past `limit` bytes of any file fail (EFBIG) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    m_old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = m_old;
    lim.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_old_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_old{};
  sighandler_t m_old_handler = SIG_DFL;
};

TYPED_TEST(BuildStoreContract, AFailedWriteIsRolledBack) {
  {
    auto log = this->open();
    this->append(*log, build("main", "small"));
    {
      FileSizeLimit limit(256 << 10);
      auto added = log->Append(build("main", std::string(1 << 20, 'x')));
      EXPECT_FALSE(added.ok());
    }
    EXPECT_EQ(log->Count(), 1);
    EXPECT_FALSE(log->Get(1));
    // The next append takes the ID the failed one did not keep.
    EXPECT_EQ(this->append(*log, build("dev"))->ID, 1);
  }
  auto log = this->open();
  EXPECT_EQ(idsOf(log->Snapshot()), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(log->Get(1)->Branch, "dev");
  EXPECT_EQ(log->Get(0)->Stdout, "small");
}

TYPED_TEST(BuildStoreContract, ConcurrentWritersAndReadersAgree) {
  auto log = this->open();
  constexpr int k_threads = 4;
  constexpr int k_each = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(k_threads);
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      const std::string branch(1, static_cast<char>('a' + t));
      for (int i = 0; i < k_each; ++i) {
        auto added = log->Append(build(branch));
        if (!added.ok()) {
          ++failures;
          continue;
        }
        if (!log->Finish((*added)->ID, 0, "\ndone").ok()) ++failures;
        if (!log->Get((*added)->ID)) ++failures;
        (void)log->Page(INT64_MAX, 10);
        (void)log->LatestSuccess(branch);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const BuildList all = log->Snapshot();
  ASSERT_EQ(all.size(), size_t{k_threads} * k_each);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(all[i]);
    EXPECT_EQ(all[i]->ID, static_cast<int64_t>(i));
    EXPECT_EQ(all[i]->Stdout, "\ndone");
  }
}

TYPED_TEST(BuildStoreContract, ImportFillsOnlyAnEmptyLog) {
  BuildList builds;
  for (int i = 0; i < 3; ++i) {
    Build b = build("main", std::string(static_cast<size_t>(i), 'o'));
    b.ID = i;
    builds.push_back(std::make_shared<const Build>(std::move(b)));
  }
  {
    auto log = this->open();
    ASSERT_TRUE(log->Import(builds).ok());
    EXPECT_FALSE(log->Import(builds).ok());
  }
  auto log = this->open();
  EXPECT_EQ(EncodeBuilds(log->Snapshot()), EncodeBuilds(builds));
  EXPECT_EQ(this->append(*log, build("main"))->ID, 3);
}

// ---------------------------------------------------------------------------
// What only the SQLite store does

class SqliteStoreTest : public ::testing::Test {
 protected:
  Config config() const {
    Config c = DefaultConfig();
    c.DataDir = m_tmp.path();
    c.Store = "sqlite";
    return c;
  }
  std::string path(std::string_view name) const { return m_tmp.path() + "/" + std::string(name); }

  TempDir m_tmp;
};

// db.json as the JSON store writes it, of records that use every field. (An
// output that is not UTF-8 is written with U+FFFD in its place, and read
// back as that character: no store gives back such bytes as they came.)
std::string jsonHistory(const std::string& dir) {
  BuildLog json(dir);
  EXPECT_TRUE(json.Load().ok());
  Build first = withCommit(build("main", "line\n\x01 \xc3\xa9 \xe2\x80\xa8 \"tail\""), "abc");
  first.Commit->Time = TimePoint::FromUnix(1700000000, 5, 19800);
  first.Commit->Tags = std::vector<std::string>{"v1"};
  first.StartedAt = TimePoint::FromUnix(1700000100, 0, -3600);
  EXPECT_TRUE(json.Append(first).ok());
  EXPECT_TRUE(json.Finish(0, 0, "\nok", [](Build& b) { b.Differs = {"a", "b"}; }).ok());
  Build second = build("feature/\"x\"");
  second.RebuildOf = 0;
  EXPECT_TRUE(json.Append(second).ok());
  return ReadFile(dir + "/db.json").value();
}

TEST_F(SqliteStoreTest, FirstStartTakesDbJsonInAndExportsItByteForByte) {
  const std::string original = jsonHistory(m_tmp.path());
  {
    BuildLog log(config());
    ASSERT_TRUE(log.Load().ok());
    EXPECT_EQ(log.Count(), 2);
    EXPECT_EQ(EncodeBuilds(log.Snapshot()), original);
    ASSERT_TRUE(log.Append(build("dev")).ok());
  }
  EXPECT_EQ(ReadFile(path("db.json")).value(), original);
  // Taken in once: a later start keeps what the database holds.
  BuildLog log(config());
  ASSERT_TRUE(log.Load().ok());
  EXPECT_EQ(log.Count(), 3);
}

// Unlike db.json, which is written whole and so keeps a change that one save
// lost for the next, a row that failed to be written is as it was.
TEST_F(SqliteStoreTest, AFailedFinishLeavesTheBuildAsItWas) {
  {
    BuildLog log(config());
    ASSERT_TRUE(log.Load().ok());
    ASSERT_TRUE(log.Append(build("main", "started")).ok());
    {
      FileSizeLimit limit(256 << 10);
      EXPECT_FALSE(log.Finish(0, 0, std::string(1 << 20, 'y')).ok());
    }
    EXPECT_FALSE(log.Get(0)->StoppedAt);
    ASSERT_TRUE(log.Append(build("dev")).ok());
  }
  BuildLog log(config());
  ASSERT_TRUE(log.Load().ok());
  EXPECT_FALSE(log.Get(0)->StoppedAt);
  EXPECT_EQ(log.Get(0)->Stdout, "started");
  EXPECT_EQ(idsOf(log.Unfinished()), (std::vector<int64_t>{0, 1}));
}

TEST_F(SqliteStoreTest, AnUnreadableDbJsonStopsTheFirstStart) {
  ASSERT_TRUE(WriteFile(path("db.json"), "[{", 0666).ok());
  BuildLog log(config());
  EXPECT_FALSE(log.Load().ok());
}

TEST_F(SqliteStoreTest, BackupsEveryFewBuildsKeepTheNewest) {
  Config c = config();
  c.BackupEvery = 2;
  c.KeepBackups = 1;
  {
    BuildLog log(c);
    ASSERT_TRUE(log.Load().ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(log.Append(build("main")).ok());
  }
  std::vector<std::string> backups;
  for (const auto& entry : std::filesystem::directory_iterator(m_tmp.path())) {
    const std::string name = entry.path().filename();
    if (name.starts_with("kilnyard-") && name.ends_with(".sqlite")) backups.push_back(name);
    EXPECT_FALSE(name.starts_with(k_sqlite_backup_temp)) << name;
  }
  ASSERT_EQ(backups.size(), 1u);
  // The newest backup is a whole database of at least the first four builds
  // (it is made after the append that asked for it, on a thread of its own).
  TempDir restored;
  std::filesystem::copy_file(path(backups[0]), restored.path() + "/kilnyard.sqlite");
  Config r = config();
  r.DataDir = restored.path();
  BuildLog log(r);
  ASSERT_TRUE(log.Load().ok());
  EXPECT_GE(log.Count(), 4);
}

// The server ends without destroying its store: Flush is what it owes the
// files, and the store goes on working after it.
TEST_F(SqliteStoreTest, FlushMakesTheAskedBackupAndEmptiesTheWriteAheadLog) {
  Config c = config();
  c.BackupEvery = 2;
  BuildLog log(c);
  ASSERT_TRUE(log.Load().ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(log.Append(build("main")).ok());
  ASSERT_GT(std::filesystem::file_size(path("kilnyard.sqlite-wal")), 0u);
  ASSERT_TRUE(log.Flush().ok());
  EXPECT_EQ(std::filesystem::file_size(path("kilnyard.sqlite-wal")), 0u);
  size_t backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(m_tmp.path())) {
    const std::string name = entry.path().filename();
    backups += name.starts_with("kilnyard-") && name.ends_with(".sqlite") ? 1 : 0;
  }
  EXPECT_EQ(backups, 1u);
  // Another copy of the database, opened now, finds both builds there.
  TempDir copy;
  std::filesystem::copy_file(path("kilnyard.sqlite"), copy.path() + "/kilnyard.sqlite");
  Config r = config();
  r.DataDir = copy.path();
  BuildLog copied(r);
  ASSERT_TRUE(copied.Load().ok());
  EXPECT_EQ(copied.Count(), 2);
  ASSERT_TRUE(log.Append(build("main")).ok());
  EXPECT_EQ(log.Count(), 3);
}

}  // namespace
}  // namespace kilnyard
