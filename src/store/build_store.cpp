/*
 * Ends a build's record in place and deletes the oldest backup files of a directory, choosing them
 * by the shape of their names, so a file that does not fit is neither counted nor removed.
 */
#include "store/build_store.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

bool hasShape(std::string_view name, std::string_view shape) {
  if (name.size() != shape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (shape[i] == '#' ? !digit : name[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

void FinishRecord(Build& build, int64_t status_code, std::string output, TimePoint stopped) {
  build.StatusCode = status_code;
  if (build.Stdout.empty()) {
    build.Stdout = std::move(output);
  } else {
    build.Stdout.append(output);
  }
  build.StoppedAt = stopped;
  // A build that never started keeps the Duration it had.
  if (build.StartedAt) build.Duration = stopped - *build.StartedAt;
}

void PruneBackups(const std::string& dir, size_t keep, std::string_view shape) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    LogWarning("prune backups: " + SysError("open", dir, errno).message);
    return;
  }
  std::vector<std::string> backups;
  while (const dirent* e = ::readdir(d)) {
    if (hasShape(e->d_name, shape)) backups.emplace_back(e->d_name);
  }
  if (backups.size() > keep) {
    std::sort(backups.begin(), backups.end());
    // Sorted names put the oldest first: with 5 backups and keep 3, i takes 0 and 1.
    for (size_t i = 0; i + keep < backups.size(); ++i) {
      // A backup already gone (ENOENT) counts as removed; after another failure the loop goes on
      // to the next one.
      if (::unlinkat(::dirfd(d), backups[i].c_str(), 0) != 0 && errno != ENOENT) {
        LogWarning("prune backups: " +
                   SysError("remove", JoinPath(dir, backups[i]), errno).message);
      }
    }
  }
  ::closedir(d);
}

}  // namespace kilnyard
