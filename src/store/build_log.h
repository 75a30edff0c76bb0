// The build log: every build ever asked for, in ID order, and its database
// file db.json with time-stamped backups. Records are immutable once in the
// log: a change replaces the record with a fresh copy, so a snapshot is a
// vector of pointers that readers use without holding the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/build.h"
#include "store/db_codec.h"
#include "util/result.h"
#include "util/time.h"

namespace kilnyard {

// The name of the database file in its data directory.
inline constexpr std::string_view k_database_file = "db.json";

// How the temporary files of a save in progress begin (db.json's next
// content, a backup's copy); a crash can leave them behind.
std::vector<std::string> SaveTempPrefixes();

class BuildLog {
 public:
  // The log of db.json in `data_dir`; empty until Load. After each save only
  // the newest `keep_backups` backups stay (by the time in their names,
  // whoever wrote them); 0 keeps them all.
  explicit BuildLog(std::string data_dir, int64_t keep_backups = 0);
  BuildLog(const BuildLog&) = delete;
  BuildLog& operator=(const BuildLog&) = delete;

  const std::string& DataDir() const { return m_data_dir; }
  // Where the database file is.
  std::string DatabasePath() const;

  // Read db.json, creating it ("[]\n") when it does not exist. Any other
  // failure to open it is an error, and nothing is written. The error
  // carries the text the loader reports before the process ends.
  Status Load();

  // Give `build` the next ID (its position), append it and save the log, in
  // one hold of the lock so that IDs stay equal to positions when triggers
  // race. On a failed save the append is undone under the same hold of the
  // lock, so that file and memory agree, and the error is returned.
  Result<std::shared_ptr<const Build>> Append(Build build);

  // Mark build `id` as started now; returns the new record.
  std::shared_ptr<const Build> Start(int64_t id);

  // End build `id` in one step: `status_code`, `output` added to Stdout
  // (moved in when Stdout is empty, so that a long output is not copied;
  // callers pass the newline that leads it), StoppedAt now and Duration from
  // StartedAt when the build had started; `also`, when given, changes the
  // record further in the same step; then save.
  Status Finish(int64_t id, int64_t status_code, std::string output,
                const std::function<void(Build&)>& also = nullptr);

  // Finish every build in `ids` that has no StoppedAt as Finish does, with
  // one save; returns the records as they are now. Nothing is saved when
  // none needed it.
  Result<BuildList> FinishEach(const std::vector<int64_t>& ids, int64_t status_code,
                               std::string_view output);

  // Every record, in ID order.
  BuildList Snapshot() const;
  // Change record `id` by `change` (which must not block) and save, for
  // notes made about a build after it was appended; an error when there is
  // no such record or the save failed.
  Status Amend(int64_t id, const std::function<void(Build&)>& change);

  // The record with `id`, or null when there is none.
  std::shared_ptr<const Build> Get(int64_t id) const;

  // Newest record whose Branch equals `branch` byte for byte; "not found"
  // otherwise.
  Result<std::shared_ptr<const Build>> Latest(std::string_view branch) const;

  // Back up db.json under the local time of the save and write the whole log
  // anew. The list of records is taken under the log's lock and written
  // under a save lock of its own, so that saves keep their order and never
  // overlap while readers are not held up by disk writes; it is encoded
  // piece by piece straight into the file. db.json is replaced atomically:
  // it is always the old or the new content.
  Status Save();

 private:
  // Replace record `id` by a copy changed by `change`; caller holds m_mutex.
  std::shared_ptr<const Build> replaceLocked(int64_t id, const std::function<void(Build&)>& change);
  // Save with `lock` (on m_mutex) held on entry; releases it before writing.
  Status saveLocked(std::unique_lock<std::mutex> lock);
  // Back up db.json and replace it by `data`; caller holds m_save_mutex.
  Status writeDatabase(const BuildList& builds);
  // Write `builds` to a temporary beside `db_file` in `dir` and rename it
  // over `db_file`; caller holds m_save_mutex.
  Status replaceDatabase(const std::string& dir, const std::string& db_file,
                         const BuildList& builds);

  const std::string m_data_dir;
  const int64_t m_keep_backups;
  mutable std::mutex m_mutex;
  // The record with ID n stands at position n. Guarded by m_mutex.
  BuildList m_builds;
  std::mutex m_save_mutex;
  // One piece of the encoded log on its way to the file, reused from save to
  // save. Guarded by m_save_mutex.
  std::string m_save_buffer;
};

}  // namespace kilnyard
