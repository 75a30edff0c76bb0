#include "store/json_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "store/build_log.h"
#include "store/sqlite_store.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {

// ---------------------------------------------------------------------------
// The database file

namespace {

constexpr std::string_view k_backup_stem = "db-backup";
// The names of db.json's backups, every version's: "db-" + local time + ".json".
constexpr std::string_view k_backup_shape = "db-####-##-## ##:##:##.json";

std::string tempPrefix(std::string_view stem) {
  std::string name(".");
  name += stem;
  name += ".tmp-";
  return name;
}

// A name in `dir` that no one else uses at the moment we try it.
std::string tempName(const std::string& dir, std::string_view stem) {
  static std::atomic<uint64_t> counter{0};
  std::string name = tempPrefix(stem);
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1));
  return JoinPath(dir, name);
}

// Write a fresh temp file in `dir` through `fill` (given the descriptor and
// the path) and flush it to disk; returns its path. The file is removed
// again on failure.
Result<std::string> writeTemp(const std::string& dir, std::string_view stem,
                              const std::function<Status(int, const std::string&)>& fill) {
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = tempName(dir, stem);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return SysError("open", tmp, errno);
  UniqueFd fd(raw);
  Status st = fill(fd.get(), tmp);
  if (st && ::fsync(fd.get()) != 0) st = SysError("fsync", tmp, errno);
  if (fd.close() != 0 && st) st = SysError("close", tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return Error{st.error()};
  }
  return tmp;
}

Result<std::string> writeTemp(const std::string& dir, std::string_view stem,
                              std::string_view data) {
  return writeTemp(dir, stem,
                   [data](int fd, const std::string& path) { return WriteAll(fd, data, path); });
}

// Make `backup` hold what `db_file` holds now, never removing `db_file`: a
// hard link renamed into place, or a copy where links are not supported.
Status backUp(const std::string& dir, const std::string& db_file, const std::string& backup) {
  const std::string what = db_file + " to " + backup;
  std::string tmp;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    tmp = tempName(dir, k_backup_stem);
    err = ::link(db_file.c_str(), tmp.c_str()) == 0 ? 0 : errno;
  }
  if (err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK ||
      err == ENOSYS) {
    auto data = ReadFile(db_file);
    if (!data) return Error{"back up " + what + ": " + data.error()};
    auto written = writeTemp(dir, k_backup_stem, *data);
    if (!written) return Error{"back up " + what + ": " + written.error()};
    tmp = *written;
    err = 0;
  }
  if (err != 0) return SysError("back up", what, err);
  if (::rename(tmp.c_str(), backup.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return SysError("back up", what, e);
  }
  return Ok();
}

Status syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", dir, errno);
  // Some file systems cannot sync a directory; the rename itself stands.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return SysError("fsync", dir, errno);
  }
  return Ok();
}

}  // namespace

std::vector<std::string> SaveTempPrefixes() {
  return {tempPrefix(k_database_file), tempPrefix(k_backup_stem),
          std::string(k_sqlite_backup_temp)};
}

JsonBuildStore::JsonBuildStore(std::string data_dir, int64_t keep_backups)
    : m_data_dir(std::move(data_dir)), m_keep_backups(keep_backups) {}

Result<std::shared_ptr<const Build>> JsonBuildStore::Append(Build build) {
  // The lock is held through the save: no one sees the record, or appends
  // after it, before the file holds it, so a failed save can take it back
  // out and leave file and memory as they were.
  std::lock_guard lock(m_mutex);
  build.ID = static_cast<int64_t>(m_builds.size());
  auto record = std::make_shared<const Build>(std::move(build));
  m_builds.push_back(record);
  std::lock_guard save_lock(m_save_mutex);
  if (Status saved = writeDatabase(m_builds); !saved) {
    m_builds.pop_back();
    return Error{saved.error()};
  }
  return record;
}

std::shared_ptr<const Build> JsonBuildStore::replaceLocked(
    int64_t id, const std::function<void(Build&)>& change) {
  if (id < 0 || static_cast<uint64_t>(id) >= m_builds.size() || !m_builds[id]) return nullptr;
  auto copy = std::make_shared<Build>(*m_builds[id]);
  change(*copy);
  m_builds[id] = copy;
  return copy;
}

std::shared_ptr<const Build> JsonBuildStore::Start(int64_t id) {
  std::lock_guard lock(m_mutex);
  return replaceLocked(id, [](Build& b) { b.StartedAt = Now(); });
}

Status JsonBuildStore::Finish(int64_t id, int64_t status_code, std::string output,
                              const std::function<void(Build&)>& also) {
  std::unique_lock lock(m_mutex);
  auto changed = replaceLocked(id, [&](Build& b) {
    FinishRecord(b, status_code, std::move(output), Now());
    if (also) also(b);
  });
  if (!changed) return Error{"finish build " + std::to_string(id) + ": no such build"};
  return saveLocked(std::move(lock));
}

Result<BuildList> JsonBuildStore::FinishEach(const std::vector<int64_t>& ids, int64_t status_code,
                                             std::string_view output) {
  std::unique_lock lock(m_mutex);
  const TimePoint stopped = Now();
  BuildList changed;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= m_builds.size() || !m_builds[id] ||
        m_builds[id]->StoppedAt) {
      continue;
    }
    changed.push_back(replaceLocked(
        id, [&](Build& b) { FinishRecord(b, status_code, std::string(output), stopped); }));
  }
  if (changed.empty()) return changed;
  if (Status saved = saveLocked(std::move(lock)); !saved) return Error{saved.error()};
  return changed;
}

Status JsonBuildStore::Amend(int64_t id, const std::function<void(Build&)>& change) {
  std::unique_lock lock(m_mutex);
  if (!replaceLocked(id, change))
    return Error{"amend build " + std::to_string(id) + ": no such build"};
  return saveLocked(std::move(lock));
}

Status JsonBuildStore::AmendEach(const std::vector<int64_t>& ids,
                                 const std::function<void(Build&)>& change) {
  std::unique_lock lock(m_mutex);
  bool changed = false;
  for (int64_t id : ids) changed = replaceLocked(id, change) != nullptr || changed;
  if (!changed) return Ok();
  return saveLocked(std::move(lock));
}

BuildList JsonBuildStore::Snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_builds;
}

std::shared_ptr<const Build> JsonBuildStore::Get(int64_t id) const {
  std::lock_guard lock(m_mutex);
  if (id < 0 || static_cast<uint64_t>(id) >= m_builds.size()) return nullptr;
  return m_builds[id];
}

std::shared_ptr<const Build> JsonBuildStore::Latest(std::string_view branch) const {
  std::lock_guard lock(m_mutex);
  for (auto it = m_builds.rbegin(); it != m_builds.rend(); ++it) {
    if (*it && (*it)->Branch == branch) return *it;
  }
  return nullptr;
}

int64_t JsonBuildStore::Count() const {
  std::lock_guard lock(m_mutex);
  return static_cast<int64_t>(m_builds.size());
}

BuildList JsonBuildStore::Page(int64_t before, size_t limit,
                               const std::optional<std::string>& branch) const {
  std::lock_guard lock(m_mutex);
  BuildList page;
  // Clamped before any arithmetic: `before` may be any 64-bit value.
  size_t end =
      static_cast<size_t>(std::clamp<int64_t>(before, 0, static_cast<int64_t>(m_builds.size())));
  while (end-- > 0 && page.size() < limit) {
    const auto& b = m_builds[end];
    if (b && (!branch || b->Branch == *branch)) page.push_back(b);
  }
  return page;
}

BuildList JsonBuildStore::Unfinished() const {
  std::lock_guard lock(m_mutex);
  BuildList out;
  for (const auto& b : m_builds) {
    if (b && !b->StoppedAt) out.push_back(b);
  }
  return out;
}

BuildList JsonBuildStore::StoppedSince(TimePoint since, size_t /*output_tail*/) const {
  std::lock_guard lock(m_mutex);
  BuildList out;
  for (const auto& b : m_builds) {
    if (b && b->StoppedAt && *b->StoppedAt >= since) out.push_back(b);
  }
  return out;
}

std::shared_ptr<const Build> JsonBuildStore::PreviousStopped(std::string_view branch,
                                                             int64_t before) const {
  std::lock_guard lock(m_mutex);
  size_t end =
      static_cast<size_t>(std::clamp<int64_t>(before, 0, static_cast<int64_t>(m_builds.size())));
  while (end-- > 0) {
    const auto& b = m_builds[end];
    if (b && b->Branch == branch && b->StoppedAt) return b;
  }
  return nullptr;
}

std::shared_ptr<const Build> JsonBuildStore::LatestSuccess(std::string_view branch) const {
  std::lock_guard lock(m_mutex);
  for (auto it = m_builds.rbegin(); it != m_builds.rend(); ++it) {
    const auto& b = *it;
    if (b && b->Branch == branch && b->Commit && StatusOf(*b) == BuildStatus::Success) return b;
  }
  return nullptr;
}

Status JsonBuildStore::Import(BuildList builds) {
  std::unique_lock lock(m_mutex);
  if (!m_builds.empty()) {
    return Error{"the database holds " + std::to_string(m_builds.size()) +
                 " builds already: import only into an empty one"};
  }
  m_builds = std::move(builds);
  std::lock_guard save_lock(m_save_mutex);
  if (Status saved = writeDatabase(m_builds); !saved) {
    m_builds.clear();
    return saved;
  }
  return Ok();
}

Status JsonBuildStore::Save() { return saveLocked(std::unique_lock(m_mutex)); }

Status JsonBuildStore::saveLocked(std::unique_lock<std::mutex> lock) {
  // Taken before the log lock is let go, so that saves write in the order in
  // which they took their lists.
  std::lock_guard save_lock(m_save_mutex);
  // Records never change once in the log: the list is all we need to hold.
  const BuildList builds = m_builds;
  lock.unlock();
  return writeDatabase(builds);
}

Status JsonBuildStore::writeDatabase(const BuildList& builds) {
  const std::string dir = CleanPath(m_data_dir);
  const std::string db_file = JoinPath(dir, k_database_file);
  const std::string backup = JoinPath(dir, "db-" + FormatLocalStamp(Now()) + ".json");

  if (Status st = backUp(dir, db_file, backup); !st) return st;
  Status written = replaceDatabase(dir, db_file, builds);
  // The backup is made either way: failed saves (a full disk retried) must
  // not pile backups up.
  if (m_keep_backups > 0) PruneBackups(dir, static_cast<size_t>(m_keep_backups), k_backup_shape);
  return written;
}

Status JsonBuildStore::replaceDatabase(const std::string& dir, const std::string& db_file,
                                       const BuildList& builds) {
  auto tmp = writeTemp(dir, k_database_file, [&](int fd, const std::string& path) {
    constexpr size_t k_piece = 1 << 20;
    return EncodeBuildsTo(builds, m_save_buffer, k_piece,
                          [&](std::string_view piece) { return WriteAll(fd, piece, path); });
  });
  if (m_save_buffer.capacity() > (4u << 20)) m_save_buffer = std::string();
  if (!tmp) return Error{tmp.error()};
  if (::rename(tmp->c_str(), db_file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp->c_str());
    return SysError("rename", *tmp + " " + db_file, e);
  }
  // The new content is in place whatever the directory sync says; calling
  // this save failed would make the log in memory drop what the file holds.
  if (Status synced = syncDir(dir); !synced) LogWarning(synced.error());
  return Ok();
}

std::string JsonBuildStore::DatabasePath() const { return JoinPath(m_data_dir, k_database_file); }

Status JsonBuildStore::Load() {
  const std::string db_file = DatabasePath();
  const int probe = ::open(db_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
  } else if (errno != ENOENT) {
    // There is a file (or may be) that cannot be read now: permissions, too
    // many open files, an I/O error. Starting afresh would wipe the history.
    return Error{"unable to open db file" + SysError("open", db_file, errno).message};
  } else {
    // O_EXCL: a file that appeared since is never truncated.
    UniqueFd fd(::open(db_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      return Error{"unable to create db file" + SysError("open", db_file, errno).message};
    }
    PlainLog("WARN: no db file found, creating new one");
    Status st = WriteAll(fd.get(), "[]\n", db_file);
    if (st && fd.close() != 0) st = SysError("close", db_file, errno);
    if (!st) return Error{"unable to write to db file" + st.error()};
  }
  // Decoded as it is read: the file is never held whole beside its records.
  UniqueFd fd(::open(db_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return Error{"failed to parse db file:" + SysError("open", db_file, errno).message};
  const ReadSome read = ReadFromFd(fd.get(), db_file);
  auto builds = DecodeBuildsFrom(read);
  if (!builds) return Error{"failed to parse db file:" + builds.error()};
  std::lock_guard lock(m_mutex);
  m_builds = std::move(*builds);
  return Ok();
}

}  // namespace kilnyard
