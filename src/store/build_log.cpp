/*
 * Picks the store behind a build log and sets the log up around it, turning a branch lookup's null
 * into an error.
 */
#include "store/build_log.h"

#include "store/json_store.h"
#include "store/sqlite_store.h"

namespace kilnyard {

std::unique_ptr<BuildStore> OpenBuildStore(const Config& config) {
  if (config.Store == "sqlite") {
    return std::make_unique<SqliteBuildStore>(config.DataDir, config.KeepBackups,
                                              config.BackupEvery);
  }
  // Any Store value but "sqlite" ends up here, an unknown one included.
  return std::make_unique<JsonBuildStore>(config.DataDir, config.KeepBackups);
}

// m_data_dir is declared before m_store, so it copies data_dir before the move takes it.
BuildLog::BuildLog(std::string data_dir, int64_t keep_backups)
    : m_data_dir(data_dir),
      m_store(std::make_unique<JsonBuildStore>(std::move(data_dir), keep_backups)) {}

BuildLog::BuildLog(const Config& config) : BuildLog(config.DataDir, OpenBuildStore(config)) {}

BuildLog::BuildLog(std::string data_dir, std::unique_ptr<BuildStore> store)
    : m_data_dir(std::move(data_dir)), m_store(std::move(store)) {}

Result<std::shared_ptr<const Build>> BuildLog::Latest(std::string_view branch) const {
  if (auto newest = m_store->Latest(branch)) return newest;
  return Error{"not found"};
}

}  // namespace kilnyard
