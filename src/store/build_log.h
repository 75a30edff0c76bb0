// The build log: every build ever asked for, in ID order, kept by one of two
// stores (store/build_store.h): db.json, read whole at start and written whole
// with time-stamped backups after each change (json_store.h), or an SQLite
// database written a row at a time and read a query at a time
// (sqlite_store.h). Records are immutable once handed out: a change replaces
// the record with a fresh copy, so readers keep what they hold without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/build.h"
#include "store/build_store.h"
#include "store/config.h"
#include "store/db_codec.h"
#include "util/result.h"
#include "util/time.h"

namespace kilnyard {

// The name of the database file of the JSON store in its data directory.
inline constexpr std::string_view k_database_file = "db.json";

// How the temporary files of a save in progress begin (db.json's next
// content, a backup's copy); a crash can leave them behind.
std::vector<std::string> SaveTempPrefixes();

// The store that `config` names (Store): the JSON or the SQLite one, in
// DataDir; not loaded yet.
std::unique_ptr<BuildStore> OpenBuildStore(const Config& config);

class BuildLog {
 public:
  // The JSON log of db.json in `data_dir`; empty until Load. After each save
  // only the newest `keep_backups` backups stay (by the time in their names,
  // whoever wrote them); 0 keeps them all.
  explicit BuildLog(std::string data_dir, int64_t keep_backups = 0);
  // The log of the store `config` names.
  explicit BuildLog(const Config& config);
  BuildLog(std::string data_dir, std::unique_ptr<BuildStore> store);
  BuildLog(const BuildLog&) = delete;
  BuildLog& operator=(const BuildLog&) = delete;

  const std::string& DataDir() const { return m_data_dir; }
  // Where the database file is.
  std::string DatabasePath() const { return m_store->DatabasePath(); }

  // Read the database, creating it when it does not exist (db.json as
  // "[]\n"; an SQLite database takes in an existing db.json on its first
  // start, leaving the file as it was). Any other failure to open it is an
  // error, and nothing is written. The error carries the text the loader
  // reports before the process ends.
  Status Load() {
    return changing([&] { return m_store->Load(); });
  }

  // Give `build` the next ID (its position), append it and save it, in one
  // step so that IDs stay equal to positions when triggers race. On a failed
  // save the append is undone, so that file and memory agree, and the error
  // is returned.
  Result<std::shared_ptr<const Build>> Append(Build build) {
    return changing([&] { return m_store->Append(std::move(build)); });
  }

  // Mark build `id` as started now; returns the new record.
  std::shared_ptr<const Build> Start(int64_t id) {
    return changing([&] { return m_store->Start(id); });
  }

  // End build `id` in one step: `status_code`, `output` added to Stdout
  // (moved in when Stdout is empty, so that a long output is not copied;
  // callers pass the newline that leads it), StoppedAt now and Duration from
  // StartedAt when the build had started; `also`, when given, changes the
  // record further in the same step; then save.
  Status Finish(int64_t id, int64_t status_code, std::string output,
                const std::function<void(Build&)>& also = nullptr) {
    return changing([&] { return m_store->Finish(id, status_code, std::move(output), also); });
  }

  // Finish every build in `ids` that has no StoppedAt as Finish does, with
  // one save; returns the records as they are now. Nothing is saved when
  // none needed it.
  Result<BuildList> FinishEach(const std::vector<int64_t>& ids, int64_t status_code,
                               std::string_view output) {
    return changing([&] { return m_store->FinishEach(ids, status_code, output); });
  }

  // Every record, in ID order. On the SQLite store this reads the whole
  // history: it is for the few cold paths (export, the history page), never
  // for a page that every visit renders.
  BuildList Snapshot() const { return m_store->Snapshot(); }
  // Every record, in ID order, without its output where the store keeps
  // outputs apart: for whole-history passes that look at the records only.
  BuildList Outlines() const { return m_store->Outlines(); }
  // Change record `id` by `change` (which must not block) and save, for
  // notes made about a build after it was appended; an error when there is
  // no such record or the save failed.
  Status Amend(int64_t id, const std::function<void(Build&)>& change) {
    return changing([&] { return m_store->Amend(id, change); });
  }
  // Amend each record of `ids` that exists, in one save: for a sweep over
  // many records, which must not write the whole database once per record.
  Status AmendEach(const std::vector<int64_t>& ids, const std::function<void(Build&)>& change) {
    return changing([&] { return m_store->AmendEach(ids, change); });
  }

  // Fill an empty log with `builds` (their positions their IDs) in one save;
  // an error, and nothing changed, when the log holds any build.
  Status Import(BuildList builds) {
    return changing([&] { return m_store->Import(std::move(builds)); });
  }

  // The record with `id`, or null when there is none.
  std::shared_ptr<const Build> Get(int64_t id) const { return m_store->Get(id); }

  // Newest record whose Branch equals `branch` byte for byte; "not found"
  // otherwise.
  Result<std::shared_ptr<const Build>> Latest(std::string_view branch) const;

  // How many builds the log holds: the ID the next one gets.
  int64_t Count() const { return m_store->Count(); }

  // The lists below are for summaries: their records may come without their
  // Stdout (Get gives the whole record).

  // Up to `limit` records with IDs below `before`, newest first; only those
  // of `branch` when it is given.
  BuildList Page(int64_t before, size_t limit,
                 const std::optional<std::string>& branch = std::nullopt) const {
    return m_store->Page(before, limit, branch);
  }
  // The records without StoppedAt (waiting or running), in ID order.
  BuildList Unfinished() const { return m_store->Unfinished(); }
  // The records whose StoppedAt is `since` or later, in ID order. Their
  // Stdout holds at least the last `output_tail` bytes of the output (a store
  // that keeps outputs in memory hands them whole).
  BuildList StoppedSince(TimePoint since, size_t output_tail = 0) const {
    return m_store->StoppedSince(since, output_tail);
  }
  // The newest stopped record of `branch` whose ID is below `before`, or null.
  std::shared_ptr<const Build> PreviousStopped(std::string_view branch, int64_t before) const {
    return m_store->PreviousStopped(branch, before);
  }
  // The newest record of `branch` that succeeded at a known commit, or null.
  std::shared_ptr<const Build> LatestSuccess(std::string_view branch) const {
    return m_store->LatestSuccess(branch);
  }

  // Make sure the database holds the log as it is now. The JSON store backs
  // db.json up under the local time of the save and writes the whole log
  // anew, atomically; the SQLite store has nothing to do, every change being
  // committed as it is made.
  Status Save() { return m_store->Save(); }

  // Finish what the store still owes its files before the process ends
  // (it ends without unwinding): the SQLite store makes a backup asked for
  // and moves its write-ahead log into the database, leaving the log empty,
  // so that the next start neither replays it nor pays the copy on its first
  // write. The log stays usable after it, without further backups.
  Status Flush() { return m_store->Flush(); }

  // A number that moves on with every change of the log (failed attempts
  // too), for readers that keep what they made of it; nullopt while a change
  // is being made. What was read from the log after it gave N shows the log
  // exactly as long as it still gives N.
  std::optional<uint64_t> Generation() const {
    const uint64_t started = m_started.load(std::memory_order_acquire);
    if (m_finished.load(std::memory_order_acquire) != started) return std::nullopt;
    return started;
  }

 private:
  // Counted as begun before the store changes, so that a reader never sees
  // a change under the number from before it, and as done after it.
  template <class F>
  std::invoke_result_t<F> changing(F change) {
    struct Done {
      std::atomic<uint64_t>& finished;
      ~Done() { finished.fetch_add(1, std::memory_order_release); }
    };
    m_started.fetch_add(1, std::memory_order_acq_rel);
    const Done done{m_finished};
    return change();
  }

  const std::string m_data_dir;
  const std::unique_ptr<BuildStore> m_store;
  std::atomic<uint64_t> m_started{0};
  std::atomic<uint64_t> m_finished{0};
};

}  // namespace kilnyard
