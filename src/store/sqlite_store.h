// The SQLite store of the build log: DataDir/kilnyard.sqlite in WAL mode, one
// row per build (its record as db.json writes it, less the output) and the
// outputs in a table of their own, so that lists read small rows. One writer
// connection, owned by the store behind a lock; readers take connections of
// their own from a pool and are never held up by the writer. Nothing of the
// history is kept in memory: every read is a query.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/build_store.h"

struct sqlite3;

namespace kilnyard {

// The name of the SQLite database in its data directory.
inline constexpr std::string_view k_sqlite_file = "kilnyard.sqlite";
// How the temporary file of a backup in progress begins.
inline constexpr std::string_view k_sqlite_backup_temp = ".kilnyard-backup.tmp-";

class SqliteBuildStore final : public BuildStore {
 public:
  // The store of kilnyard.sqlite in `data_dir`. Every `backup_every`
  // appended builds (0: never) the database is copied to a time-stamped
  // file beside it, of which the newest `keep_backups` stay (0 keeps all).
  SqliteBuildStore(std::string data_dir, int64_t keep_backups, int64_t backup_every);
  ~SqliteBuildStore() override;

  std::string DatabasePath() const override;
  // Open (or create) the database; on the first start, when db.json exists
  // beside it, take its builds in one transaction and leave the file as it is.
  Status Load() override;
  Result<std::shared_ptr<const Build>> Append(Build build) override;
  std::shared_ptr<const Build> Start(int64_t id) override;
  Status Finish(int64_t id, int64_t status_code, std::string output,
                const std::function<void(Build&)>& also) override;
  Result<BuildList> FinishEach(const std::vector<int64_t>& ids, int64_t status_code,
                               std::string_view output) override;
  Status Amend(int64_t id, const std::function<void(Build&)>& change) override;
  Status AmendEach(const std::vector<int64_t>& ids,
                   const std::function<void(Build&)>& change) override;
  Status Import(BuildList builds) override;
  Status Save() override;
  Status Flush() override;

  BuildList Snapshot() const override;
  BuildList Outlines() const override;
  std::shared_ptr<const Build> Get(int64_t id) const override;
  std::shared_ptr<const Build> Latest(std::string_view branch) const override;
  int64_t Count() const override;
  BuildList Page(int64_t before, size_t limit,
                 const std::optional<std::string>& branch) const override;
  BuildList Unfinished() const override;
  BuildList StoppedSince(TimePoint since, size_t output_tail) const override;
  std::shared_ptr<const Build> PreviousStopped(std::string_view branch,
                                               int64_t before) const override;
  std::shared_ptr<const Build> LatestSuccess(std::string_view branch) const override;

  class Connection;

 private:
  // A reader connection from the pool, given back when the lease ends.
  struct Giveback {
    const SqliteBuildStore* store;
    void operator()(Connection* c) const;
  };
  using Lease = std::unique_ptr<Connection, Giveback>;
  Result<Lease> reader() const;

  // Write `build` (its output too when `with_output`); caller holds
  // m_write_mutex inside a transaction.
  Status putLocked(Build& build, bool with_output);
  // Run `work` in one transaction on the writer, undone when it fails;
  // caller holds m_write_mutex.
  Status transactionLocked(const std::function<Status()>& work);
  // Copy the database to a time-stamped backup and prune the old ones.
  void backUp() const;
  // Ask the backup thread for a backup. A copy of a large database takes
  // seconds: no append waits for it.
  void requestBackup();
  void backupLoop();
  // End the backup thread once the backup asked for is made.
  void stopBackups();

  const std::string m_data_dir;
  const int64_t m_keep_backups;
  const int64_t m_backup_every;
  std::mutex m_write_mutex;
  // Guarded by m_write_mutex.
  std::unique_ptr<Connection> m_writer;
  // The ID the next build gets; written under m_write_mutex.
  std::atomic<int64_t> m_next_id{0};
  mutable std::mutex m_readers_mutex;
  // Reader connections not in use. Guarded by m_readers_mutex.
  mutable std::vector<std::unique_ptr<Connection>> m_idle_readers;
  std::mutex m_backup_mutex;
  std::condition_variable m_backup_wake;
  // Guarded by m_backup_mutex; a backup asked for is made before the store
  // closes or flushes, and none after that.
  bool m_backup_wanted = false;
  bool m_backup_stopping = false;
  std::thread m_backup_thread;
};

}  // namespace kilnyard
