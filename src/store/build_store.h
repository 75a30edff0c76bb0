// What every store of the build log does: the JSON file kept whole in memory,
// or the SQLite database read a query at a time. BuildLog hands its calls to
// one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/build.h"
#include "util/result.h"
#include "util/time.h"

namespace kilnyard {

class BuildStore {
 public:
  virtual ~BuildStore() = default;

  // Where the database file is.
  virtual std::string DatabasePath() const = 0;
  // Open the database, creating it when it does not exist.
  virtual Status Load() = 0;
  // See BuildLog for what each of these does.
  virtual Result<std::shared_ptr<const Build>> Append(Build build) = 0;
  virtual std::shared_ptr<const Build> Start(int64_t id) = 0;
  virtual Status Finish(int64_t id, int64_t status_code, std::string output,
                        const std::function<void(Build&)>& also) = 0;
  virtual Result<BuildList> FinishEach(const std::vector<int64_t>& ids, int64_t status_code,
                                       std::string_view output) = 0;
  virtual Status Amend(int64_t id, const std::function<void(Build&)>& change) = 0;
  virtual Status AmendEach(const std::vector<int64_t>& ids,
                           const std::function<void(Build&)>& change) = 0;
  virtual Status Import(BuildList builds) = 0;
  virtual Status Save() = 0;
  virtual Status Flush() = 0;

  virtual BuildList Snapshot() const = 0;
  // Every record in ID order, its Stdout left out where that saves a read.
  virtual BuildList Outlines() const = 0;
  virtual std::shared_ptr<const Build> Get(int64_t id) const = 0;
  virtual std::shared_ptr<const Build> Latest(std::string_view branch) const = 0;
  virtual int64_t Count() const = 0;
  virtual BuildList Page(int64_t before, size_t limit,
                         const std::optional<std::string>& branch) const = 0;
  virtual BuildList Unfinished() const = 0;
  virtual BuildList StoppedSince(TimePoint since, size_t output_tail) const = 0;
  virtual std::shared_ptr<const Build> PreviousStopped(std::string_view branch,
                                                       int64_t before) const = 0;
  virtual std::shared_ptr<const Build> LatestSuccess(std::string_view branch) const = 0;
};

// End `build` as Finish does: `status_code`, `output` added to Stdout
// (moved in when Stdout is empty), StoppedAt `stopped`, and Duration from
// StartedAt when the build had started.
void FinishRecord(Build& build, int64_t status_code, std::string output, TimePoint stopped);

// Remove all but the newest `keep` backups in `dir`, those whose names have
// `shape` ('#' a digit, the local time of the backup in them, so that the
// names sort in time order). A failure costs only disk space: it is logged.
void PruneBackups(const std::string& dir, size_t keep, std::string_view shape);

}  // namespace kilnyard
