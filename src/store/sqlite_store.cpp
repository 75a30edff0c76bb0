#include "store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_map>

#include "store/db_codec.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {

// ---------------------------------------------------------------------------
// Connections and statements

// One connection and its prepared statements, used by one thread at a time.
class SqliteBuildStore::Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    auto conn = std::unique_ptr<Connection>(new Connection(db));
    if (rc != SQLITE_OK) {
      return Error{"open " + path + ": " + (db ? conn->Message() : sqlite3_errstr(rc))};
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits out a checkpoint or another process's lock instead of failing.
    sqlite3_busy_timeout(db, 10000);
    return conn;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(m_db);
  }

  std::string Message() const { return sqlite3_errmsg(m_db); }

  // Run `sql` (statements without parameters: the schema, pragmas).
  Status Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return Ok();
    std::string text = message ? message : Message();
    sqlite3_free(message);
    return Error{text};
  }

  // The prepared form of `sql` (a literal: its address is the key), made
  // once per connection.
  Result<sqlite3_stmt*> Prepare(const char* sql) {
    if (auto it = m_statements.find(sql); it != m_statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      return Error{Message()};
    }
    m_statements.emplace(sql, stmt);
    return stmt;
  }

  sqlite3* db() const { return m_db; }

 private:
  explicit Connection(sqlite3* db) : m_db(db) {}
  sqlite3* m_db;
  std::unordered_map<const char*, sqlite3_stmt*> m_statements;
};

namespace {

using Connection = SqliteBuildStore::Connection;

constexpr const char* k_schema = R"(
CREATE TABLE IF NOT EXISTS builds(
  id INTEGER PRIMARY KEY,
  branch TEXT NOT NULL,
  status INTEGER NOT NULL,
  has_commit INTEGER NOT NULL,
  stopped_at INTEGER,
  record BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS outputs(
  id INTEGER PRIMARY KEY,
  stdout BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS builds_by_branch ON builds(branch, id);
CREATE INDEX IF NOT EXISTS builds_unfinished ON builds(id) WHERE stopped_at IS NULL;
CREATE INDEX IF NOT EXISTS builds_by_stop ON builds(stopped_at) WHERE stopped_at IS NOT NULL;
)";

// The row's status column, fixed here rather than taken from the enum's
// order, which the file must not depend on.
int64_t statusColumn(BuildStatus status) {
  switch (status) {
    case BuildStatus::Queued:
      return 0;
    case BuildStatus::Running:
      return 1;
    case BuildStatus::Success:
      return 2;
    case BuildStatus::Failure:
      return 3;
  }
  return 3;
}

// A prepared statement in use: parameters bound from 1 on, reset (and its
// bindings let go) when the query ends. Text is bound without a copy: it
// must outlive the query.
class Query {
 public:
  Query(Connection& conn, const char* sql) : m_conn(conn) {
    auto stmt = conn.Prepare(sql);
    if (stmt) {
      m_stmt = *stmt;
    } else {
      m_error = stmt.error();
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    if (m_stmt) {
      sqlite3_reset(m_stmt);
      sqlite3_clear_bindings(m_stmt);
    }
  }

  Query& Bind(int64_t value) {
    if (m_stmt) sqlite3_bind_int64(m_stmt, ++m_param, value);
    return *this;
  }
  Query& BindText(std::string_view text) {
    if (m_stmt) {
      sqlite3_bind_text64(m_stmt, ++m_param, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    return *this;
  }
  Query& BindBlob(std::string_view bytes) {
    // A zero-length blob, never NULL, for an empty string.
    if (m_stmt) sqlite3_bind_blob64(m_stmt, ++m_param, bytes.data(), bytes.size(), SQLITE_STATIC);
    return *this;
  }
  Query& BindNull() {
    if (m_stmt) sqlite3_bind_null(m_stmt, ++m_param);
    return *this;
  }

  // The next row: true, or false at the end; an error with SQLite's message.
  Result<bool> Step() {
    if (!m_stmt) return Error{m_error};
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Error{m_conn.Message()};
  }
  // Run a statement that gives no rows.
  Status Run() {
    auto stepped = Step();
    if (!stepped) return Error{stepped.error()};
    return Ok();
  }

  int64_t Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
  bool IsNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
  std::string_view Bytes(int col) const {
    const void* data = sqlite3_column_blob(m_stmt, col);
    const int size = sqlite3_column_bytes(m_stmt, col);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<size_t>(size)};
  }

 private:
  Connection& m_conn;
  sqlite3_stmt* m_stmt = nullptr;
  std::string m_error;
  int m_param = 0;
};

// The record in column `record_col` and, when `output_col` is not -1 and
// not NULL, its output.
Result<std::shared_ptr<const Build>> rowRecord(const Query& q, int record_col, int output_col) {
  const std::string_view text = q.Bytes(record_col);
  std::string list;
  list.reserve(text.size() + 2);
  list.append("[").append(text).append("]");
  auto decoded = DecodeBuilds(list);
  if (!decoded) return Error{"build record: " + decoded.error()};
  if (decoded->size() != 1 || !decoded->front()) return Error{"build record: not one object"};
  if (output_col < 0 || q.IsNull(output_col)) return decoded->front();
  auto build = std::make_shared<Build>(*decoded->front());
  build->Stdout.assign(q.Bytes(output_col));
  return std::shared_ptr<const Build>(std::move(build));
}

// Every row of `q` (record in column 0, output in column 1 when `with_output`).
BuildList rowRecords(Query& q, bool with_output, std::string_view what) {
  BuildList out;
  for (;;) {
    auto row = q.Step();
    if (!row) {
      LogError(std::string(what) + ": " + row.error());
      break;
    }
    if (!*row) break;
    auto record = rowRecord(q, 0, with_output ? 1 : -1);
    if (!record) {
      LogError(std::string(what) + ": " + record.error());
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

// The first row of `q` with its output, or null.
std::shared_ptr<const Build> oneRecord(Query& q, std::string_view what) {
  BuildList rows = rowRecords(q, true, what);
  return rows.empty() ? nullptr : std::move(rows.front());
}

constexpr const char* k_get =
    "SELECT b.record, o.stdout FROM builds b LEFT JOIN outputs o ON o.id = b.id WHERE b.id = ?";

std::shared_ptr<const Build> getRecord(Connection& conn, int64_t id) {
  Query q(conn, k_get);
  q.Bind(id);
  return oneRecord(q, "read build " + std::to_string(id));
}

// The seconds of `t` for the stopped_at column.
int64_t stopSeconds(const std::optional<TimePoint>& t) { return t->UnixSeconds(); }

// Write the builds row `id` of `build`, whose record (encoded without its
// output) is `record`, over any row there.
Status putRow(Connection& conn, int64_t id, const Build& build, std::string_view record) {
  Query row(conn,
            "INSERT OR REPLACE INTO builds(id, branch, status, has_commit, stopped_at, record) "
            "VALUES(?, ?, ?, ?, ?, ?)");
  row.Bind(id).BindText(build.Branch).Bind(statusColumn(StatusOf(build)));
  row.Bind(build.Commit ? 1 : 0);
  if (build.StoppedAt) {
    row.Bind(stopSeconds(build.StoppedAt));
  } else {
    row.BindNull();
  }
  row.BindBlob(record);
  return row.Run();
}

}  // namespace

// ---------------------------------------------------------------------------
// The store

SqliteBuildStore::SqliteBuildStore(std::string data_dir, int64_t keep_backups, int64_t backup_every)
    : m_data_dir(std::move(data_dir)), m_keep_backups(keep_backups), m_backup_every(backup_every) {}

SqliteBuildStore::~SqliteBuildStore() { stopBackups(); }

void SqliteBuildStore::stopBackups() {
  {
    std::lock_guard lock(m_backup_mutex);
    m_backup_stopping = true;
  }
  m_backup_wake.notify_all();
  if (m_backup_thread.joinable()) m_backup_thread.join();
}

void SqliteBuildStore::Giveback::operator()(Connection* c) const {
  std::lock_guard lock(store->m_readers_mutex);
  store->m_idle_readers.emplace_back(c);
}

std::string SqliteBuildStore::DatabasePath() const { return JoinPath(m_data_dir, k_sqlite_file); }

Result<SqliteBuildStore::Lease> SqliteBuildStore::reader() const {
  {
    std::lock_guard lock(m_readers_mutex);
    if (!m_idle_readers.empty()) {
      Connection* c = m_idle_readers.back().release();
      m_idle_readers.pop_back();
      return Lease(c, Giveback{this});
    }
  }
  auto opened = Connection::Open(DatabasePath(), SQLITE_OPEN_READWRITE);
  if (!opened) return Error{opened.error()};
  // A reader never writes, whatever a bug might ask of it.
  if (Status st = (*opened)->Exec("PRAGMA query_only = 1"); !st) return Error{st.error()};
  return Lease(opened->release(), Giveback{this});
}

Status SqliteBuildStore::Load() {
  const std::string path = DatabasePath();
  auto opened = Connection::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return Error{"unable to open db file: " + opened.error()};
  Connection& conn = **opened;
  // WAL: readers see the last commit while a write goes on. NORMAL: a commit
  // is in the log before the call returns, so a killed process loses none;
  // only a power cut may lose the newest ones. The size limit: after a large
  // transaction (an import, the builds ended at start) the log's file shrinks
  // back once it has been copied into the database.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA journal_size_limit = 67108864", k_schema}) {
    if (Status st = conn.Exec(pragma); !st) {
      return Error{"unable to open db file: " + path + ": " + st.error()};
    }
  }
  int64_t next = 0;
  {
    Query q(conn, "SELECT coalesce(max(id) + 1, 0) FROM builds");
    auto row = q.Step();
    if (!row) return Error{"failed to read db file: " + path + ": " + row.error()};
    next = q.Int(0);
  }
  {
    std::lock_guard lock(m_write_mutex);
    m_writer = std::move(*opened);
    m_next_id = next;
  }
  if (next > 0) return Ok();

  // The first start after the JSON store: take its history in.
  const std::string json = JoinPath(m_data_dir, "db.json");
  UniqueFd fd(::open(json.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Ok();
    return Error{"unable to open db file" + SysError("open", json, errno).message};
  }
  auto builds = DecodeBuildsFrom(ReadFromFd(fd.get(), json));
  if (!builds) return Error{"failed to parse db file:" + builds.error()};
  const size_t count = builds->size();
  if (Status imported = Import(std::move(*builds)); !imported) {
    return Error{"unable to import " + json + ": " + imported.error()};
  }
  LogInfo("imported " + std::to_string(count) + " builds from " + json + " into " + path);
  return Ok();
}

Status SqliteBuildStore::transactionLocked(const std::function<Status()>& work) {
  if (!m_writer) return Error{"the database is not open"};
  if (Status began = m_writer->Exec("BEGIN IMMEDIATE"); !began) return began;
  Status done = work();
  if (done) done = m_writer->Exec("COMMIT");
  // A failed statement or commit may have ended the transaction already.
  if (!done && !sqlite3_get_autocommit(m_writer->db())) {
    if (Status undone = m_writer->Exec("ROLLBACK"); !undone) LogError(undone.error());
  }
  return done;
}

Status SqliteBuildStore::putLocked(Build& build, bool with_output) {
  // The output goes to its own table: the record is encoded without it.
  std::string output = std::exchange(build.Stdout, std::string());
  std::string record;
  EncodeBuildInto(record, build, BuildForm::Database);
  build.Stdout = std::move(output);

  if (Status st = putRow(*m_writer, build.ID, build, record); !st) return st;
  if (!with_output) return Ok();
  if (build.Stdout.empty()) {
    Query gone(*m_writer, "DELETE FROM outputs WHERE id = ?");
    gone.Bind(build.ID);
    return gone.Run();
  }
  Query out(*m_writer, "INSERT OR REPLACE INTO outputs(id, stdout) VALUES(?, ?)");
  out.Bind(build.ID).BindBlob(build.Stdout);
  return out.Run();
}

Result<std::shared_ptr<const Build>> SqliteBuildStore::Append(Build build) {
  std::unique_lock lock(m_write_mutex);
  build.ID = m_next_id;
  if (Status st = transactionLocked([&] { return putLocked(build, true); }); !st) {
    return Error{"save build " + std::to_string(build.ID) + ": " + st.error()};
  }
  const int64_t count = ++m_next_id;
  lock.unlock();
  if (m_backup_every > 0 && count % m_backup_every == 0) requestBackup();
  return std::shared_ptr<const Build>(std::make_shared<Build>(std::move(build)));
}

std::shared_ptr<const Build> SqliteBuildStore::Start(int64_t id) {
  std::lock_guard lock(m_write_mutex);
  if (!m_writer) return nullptr;
  auto current = getRecord(*m_writer, id);
  if (!current) return nullptr;
  auto started = std::make_shared<Build>(*current);
  started->StartedAt = Now();
  if (Status st = transactionLocked([&] { return putLocked(*started, false); }); !st) {
    // The start is a note for the pages; the build runs all the same.
    LogError("save the start of build " + std::to_string(id) + ": " + st.error());
  }
  return started;
}

Status SqliteBuildStore::Finish(int64_t id, int64_t status_code, std::string output,
                                const std::function<void(Build&)>& also) {
  std::lock_guard lock(m_write_mutex);
  auto current = m_writer ? getRecord(*m_writer, id) : nullptr;
  if (!current) return Error{"finish build " + std::to_string(id) + ": no such build"};
  Build finished = *current;
  FinishRecord(finished, status_code, std::move(output), Now());
  if (also) also(finished);
  return transactionLocked([&] { return putLocked(finished, true); });
}

Result<BuildList> SqliteBuildStore::FinishEach(const std::vector<int64_t>& ids, int64_t status_code,
                                               std::string_view output) {
  std::lock_guard lock(m_write_mutex);
  if (!m_writer) return Error{"the database is not open"};
  const TimePoint stopped = Now();
  BuildList changed;
  Status st = transactionLocked([&]() -> Status {
    for (int64_t id : ids) {
      auto current = getRecord(*m_writer, id);
      if (!current || current->StoppedAt) continue;
      auto finished = std::make_shared<Build>(*current);
      FinishRecord(*finished, status_code, std::string(output), stopped);
      if (Status put = putLocked(*finished, true); !put) return put;
      changed.push_back(std::move(finished));
    }
    return Ok();
  });
  if (!st) return Error{st.error()};
  return changed;
}

Status SqliteBuildStore::Amend(int64_t id, const std::function<void(Build&)>& change) {
  std::lock_guard lock(m_write_mutex);
  auto current = m_writer ? getRecord(*m_writer, id) : nullptr;
  if (!current) return Error{"amend build " + std::to_string(id) + ": no such build"};
  Build amended = *current;
  change(amended);
  const bool output_changed = amended.Stdout != current->Stdout;
  return transactionLocked([&] { return putLocked(amended, output_changed); });
}

Status SqliteBuildStore::AmendEach(const std::vector<int64_t>& ids,
                                   const std::function<void(Build&)>& change) {
  std::lock_guard lock(m_write_mutex);
  if (!m_writer) return Error{"the database is not open"};
  return transactionLocked([&]() -> Status {
    for (int64_t id : ids) {
      auto current = getRecord(*m_writer, id);
      if (!current) continue;
      Build amended = *current;
      change(amended);
      if (Status put = putLocked(amended, amended.Stdout != current->Stdout); !put) return put;
    }
    return Ok();
  });
}

Status SqliteBuildStore::Import(BuildList builds) {
  std::lock_guard lock(m_write_mutex);
  if (m_next_id > 0) {
    return Error{"the database holds " + std::to_string(m_next_id.load()) +
                 " builds already: import only into an empty one"};
  }
  Status st = transactionLocked([&]() -> Status {
    for (size_t i = 0; i < builds.size(); ++i) {
      if (!builds[i]) continue;
      // The record keeps the ID it was written with; its row is its position.
      Build copy = *builds[i];
      std::string output = std::exchange(copy.Stdout, std::string());
      std::string record;
      EncodeBuildInto(record, copy, BuildForm::Database);
      if (Status put = putRow(*m_writer, static_cast<int64_t>(i), copy, record); !put) return put;
      if (output.empty()) continue;
      Query out(*m_writer, "INSERT INTO outputs(id, stdout) VALUES(?, ?)");
      out.Bind(static_cast<int64_t>(i)).BindBlob(output);
      if (Status put = out.Run(); !put) return put;
    }
    return Ok();
  });
  if (st) m_next_id = static_cast<int64_t>(builds.size());
  return st;
}

Status SqliteBuildStore::Save() { return Ok(); }

Status SqliteBuildStore::Flush() {
  stopBackups();
  std::lock_guard lock(m_write_mutex);
  if (!m_writer) return Ok();
  // Waits (the busy timeout) for readers still on the log's newest frames.
  if (sqlite3_wal_checkpoint_v2(m_writer->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                nullptr) != SQLITE_OK) {
    return Error{"checkpoint " + DatabasePath() + ": " + m_writer->Message()};
  }
  return Ok();
}

void SqliteBuildStore::requestBackup() {
  std::lock_guard lock(m_backup_mutex);
  if (m_backup_stopping) return;
  m_backup_wanted = true;
  if (!m_backup_thread.joinable()) {
    try {
      m_backup_thread = std::thread([this] { backupLoop(); });
    } catch (const std::system_error& e) {
      LogWarning(std::string("back up ") + DatabasePath() + ": no thread: " + e.what());
      m_backup_wanted = false;
      return;
    }
  }
  m_backup_wake.notify_one();
}

void SqliteBuildStore::backupLoop() {
  // A copy of a large database is seconds of CPU that builds would rather
  // have: on Linux a thread's nice value is its own.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) != 0) {
    LogWarning("back up " + DatabasePath() + ": " +
               SysError("lower the priority of", "its thread", errno).message);
  }
  std::unique_lock lock(m_backup_mutex);
  for (;;) {
    m_backup_wake.wait(lock, [this] { return m_backup_wanted || m_backup_stopping; });
    if (!m_backup_wanted) return;
    // Requests made while a copy runs are met by the next copy.
    m_backup_wanted = false;
    lock.unlock();
    backUp();
    lock.lock();
  }
}

void SqliteBuildStore::backUp() const {
  static std::atomic<uint64_t> counter{0};
  const std::string dir = CleanPath(m_data_dir);
  const std::string tmp =
      JoinPath(dir, std::string(k_sqlite_backup_temp) + std::to_string(::getpid()) + "-" +
                        std::to_string(counter.fetch_add(1)));
  const std::string backup = JoinPath(dir, "kilnyard-" + FormatLocalStamp(Now()) + ".sqlite");
  // A connection of its own: the copy reads one snapshot and holds no writer.
  auto conn = Connection::Open(DatabasePath(), SQLITE_OPEN_READWRITE);
  Status st = conn ? Ok() : Status(Error{conn.error()});
  if (st) {
    Query q(**conn, "VACUUM INTO ?");
    q.BindText(tmp);
    st = q.Run();
  }
  if (st && ::rename(tmp.c_str(), backup.c_str()) != 0) st = SysError("rename", tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    LogWarning("back up " + DatabasePath() + " to " + backup + ": " + st.error());
    return;
  }
  if (m_keep_backups > 0) {
    PruneBackups(dir, static_cast<size_t>(m_keep_backups), "kilnyard-####-##-## ##:##:##.sqlite");
  }
}

// ---------------------------------------------------------------------------
// Reads

namespace {

// The rows of `q` (record, output or NULL, ID) at their IDs' positions, as in
// the JSON store.
BuildList positionedRecords(Query& q) {
  BuildList out;
  for (;;) {
    auto row = q.Step();
    if (!row) {
      LogError("read builds: " + row.error());
      break;
    }
    if (!*row) break;
    auto record = rowRecord(q, 0, 1);
    if (!record) {
      LogError("read builds: " + record.error());
      continue;
    }
    const auto id = static_cast<size_t>(q.Int(2));
    if (out.size() < id) out.resize(id);
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

BuildList SqliteBuildStore::Snapshot() const {
  auto conn = reader();
  if (!conn) {
    LogError("read builds: " + conn.error());
    return {};
  }
  Query q(**conn,
          "SELECT b.record, o.stdout, b.id FROM builds b LEFT JOIN outputs o ON o.id = b.id "
          "ORDER BY b.id");
  return positionedRecords(q);
}

BuildList SqliteBuildStore::Outlines() const {
  auto conn = reader();
  if (!conn) {
    LogError("read builds: " + conn.error());
    return {};
  }
  Query q(**conn, "SELECT record, NULL, id FROM builds ORDER BY id");
  return positionedRecords(q);
}

std::shared_ptr<const Build> SqliteBuildStore::Get(int64_t id) const {
  auto conn = reader();
  if (!conn) {
    LogError("read build " + std::to_string(id) + ": " + conn.error());
    return nullptr;
  }
  return getRecord(**conn, id);
}

std::shared_ptr<const Build> SqliteBuildStore::Latest(std::string_view branch) const {
  auto conn = reader();
  if (!conn) return nullptr;
  Query q(**conn,
          "SELECT b.record, o.stdout FROM builds b LEFT JOIN outputs o ON o.id = b.id "
          "WHERE b.branch = ? ORDER BY b.id DESC LIMIT 1");
  q.BindText(branch);
  return oneRecord(q, "read the latest build");
}

int64_t SqliteBuildStore::Count() const { return m_next_id; }

BuildList SqliteBuildStore::Page(int64_t before, size_t limit,
                                 const std::optional<std::string>& branch) const {
  auto conn = reader();
  if (!conn) {
    LogError("read builds: " + conn.error());
    return {};
  }
  const auto bounded = static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX));
  if (branch) {
    Query q(**conn,
            "SELECT record FROM builds WHERE branch = ? AND id < ? ORDER BY id DESC LIMIT ?");
    q.BindText(*branch).Bind(before).Bind(bounded);
    return rowRecords(q, false, "read builds");
  }
  Query q(**conn, "SELECT record FROM builds WHERE id < ? ORDER BY id DESC LIMIT ?");
  q.Bind(before).Bind(bounded);
  return rowRecords(q, false, "read builds");
}

BuildList SqliteBuildStore::Unfinished() const {
  auto conn = reader();
  if (!conn) {
    LogError("read unfinished builds: " + conn.error());
    return {};
  }
  Query q(**conn, "SELECT record FROM builds WHERE stopped_at IS NULL ORDER BY id");
  return rowRecords(q, false, "read unfinished builds");
}

BuildList SqliteBuildStore::StoppedSince(TimePoint since, size_t output_tail) const {
  auto conn = reader();
  if (!conn) {
    LogError("read stopped builds: " + conn.error());
    return {};
  }
  const bool with_output = output_tail > 0;
  // Named, since the planner would rather scan the whole table in ID order
  // than sort the few rows the index finds: at a million builds every
  // /metrics scrape read the whole history.
  Query q(**conn, with_output ? "SELECT b.record, substr(o.stdout, -?) FROM builds b "
                                "INDEXED BY builds_by_stop LEFT JOIN outputs o ON o.id = b.id "
                                "WHERE b.stopped_at >= ? ORDER BY b.id"
                              : "SELECT record FROM builds INDEXED BY builds_by_stop "
                                "WHERE stopped_at >= ? ORDER BY id");
  if (with_output) q.Bind(static_cast<int64_t>(std::min<size_t>(output_tail, INT32_MAX)));
  q.Bind(since.UnixSeconds());
  BuildList rows = rowRecords(q, with_output, "read stopped builds");
  // The column holds whole seconds: the fraction is checked here.
  std::erase_if(rows, [&](const auto& b) { return !b->StoppedAt || *b->StoppedAt < since; });
  return rows;
}

std::shared_ptr<const Build> SqliteBuildStore::PreviousStopped(std::string_view branch,
                                                               int64_t before) const {
  auto conn = reader();
  if (!conn) return nullptr;
  Query q(**conn,
          "SELECT record FROM builds WHERE branch = ? AND id < ? AND stopped_at IS NOT NULL "
          "ORDER BY id DESC LIMIT 1");
  q.BindText(branch).Bind(before);
  BuildList rows = rowRecords(q, false, "read the previous build");
  return rows.empty() ? nullptr : rows.front();
}

std::shared_ptr<const Build> SqliteBuildStore::LatestSuccess(std::string_view branch) const {
  auto conn = reader();
  if (!conn) return nullptr;
  Query q(**conn,
          "SELECT record FROM builds WHERE branch = ? AND status = ? AND has_commit = 1 "
          "ORDER BY id DESC LIMIT 1");
  q.BindText(branch).Bind(statusColumn(BuildStatus::Success));
  BuildList rows = rowRecords(q, false, "read the latest success");
  return rows.empty() ? nullptr : rows.front();
}

}  // namespace kilnyard
