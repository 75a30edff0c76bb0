// The build log: every build ever asked for, in ID order, and its database
// file db.json with time-stamped backups.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/build.h"
#include "store/db_codec.h"
#include "util/result.h"

namespace kilnyard {

class BuildLog {
 public:
  // The build-log lock: guards Builds and every record in it.
  std::mutex Mutex;
  // The record with ID n stands at position n. Guarded by Mutex.
  std::vector<std::shared_ptr<Build>> Builds;

  // Newest record whose Branch equals `branch` byte for byte; "not found"
  // otherwise. Caller holds Mutex.
  Result<std::shared_ptr<Build>> Latest(std::string_view branch) const;

  // Back up db.json under the local time of the save and write the whole log
  // anew. `lock` must hold Mutex; Save encodes the log under it, releases it,
  // and writes the file under a save lock of its own, so that saves keep their
  // order and never overlap while readers are not held up by disk writes.
  // db.json is replaced atomically: it is always the old or the new content.
  Status Save(std::unique_lock<std::mutex> lock);

  // Load db.json from the data directory, creating it ("[]\n") when it cannot
  // be opened. Ends the process through the plain line logger on failure.
  void Load();

 private:
  std::mutex m_save_mutex;
  // The encoded log, reused from save to save so that its pages stay mapped.
  // Guarded by m_save_mutex.
  std::string m_save_buffer;
};

// The live log.
extern BuildLog build_log;

}  // namespace kilnyard
