// The JSON store of the build log: every record in memory, and db.json
// written whole after each change, with time-stamped backups.
#pragma once

#include <mutex>
#include <string>

#include "store/build_store.h"

namespace kilnyard {

class JsonBuildStore final : public BuildStore {
 public:
  // The store of db.json in `data_dir`; after each save only the newest
  // `keep_backups` backups stay (0 keeps them all).
  JsonBuildStore(std::string data_dir, int64_t keep_backups);

  std::string DatabasePath() const override;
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
  // The list of records is taken under the log's lock and written under a
  // save lock of its own, so that saves keep their order and never overlap
  // while readers are not held up by disk writes; it is encoded piece by
  // piece straight into the file.
  Status Save() override;
  // Nothing to do: every save writes db.json whole.
  Status Flush() override { return Ok(); }

  BuildList Snapshot() const override;
  // The records are in memory already: the outputs cost nothing to keep.
  BuildList Outlines() const override { return Snapshot(); }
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

 private:
  // Replace record `id` by a copy changed by `change`; caller holds m_mutex.
  std::shared_ptr<const Build> replaceLocked(int64_t id, const std::function<void(Build&)>& change);
  // Save with `lock` (on m_mutex) held on entry; releases it before writing.
  Status saveLocked(std::unique_lock<std::mutex> lock);
  // Back up db.json and replace it by `builds`; caller holds m_save_mutex.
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
