// Who may read what: the kinds of reading the operator left public, and for
// the rest the readers (HTTP Basic against crypt hashes) and read tokens
// (Bearer against SHA-256 digests), with failed attempts limited per
// address and the badge key that opens badges alone.
#pragma once

#include <sys/types.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message.h"
#include "store/config.h"
#include "util/result.h"
#include "util/worker_pool.h"

namespace kilnyard {

// The kinds of reading, in the order of k_read_kinds.
enum class ReadKind : unsigned { Pages, Logs, Artifacts, Scripts, Api, Badge, Metrics };
static_assert(k_read_kinds.size() == static_cast<size_t>(ReadKind::Metrics) + 1);

// A set of kinds: what a route shows. A route is open to anyone only when
// every kind it shows is public.
class ReadKinds {
 public:
  constexpr ReadKinds() = default;
  constexpr ReadKinds(ReadKind kind) : m_bits(bit(kind)) {}  // NOLINT: implicit on purpose
  constexpr ReadKinds operator|(ReadKinds other) const { return ReadKinds(m_bits | other.m_bits); }
  constexpr bool Has(ReadKind kind) const { return (m_bits & bit(kind)) != 0; }
  constexpr bool Within(ReadKinds other) const { return (m_bits & ~other.m_bits) == 0; }
  constexpr bool Empty() const { return m_bits == 0; }

 private:
  constexpr explicit ReadKinds(unsigned bits) : m_bits(bits) {}
  static constexpr unsigned bit(ReadKind kind) { return 1U << static_cast<unsigned>(kind); }
  unsigned m_bits = 0;
};
constexpr ReadKinds operator|(ReadKind a, ReadKind b) { return ReadKinds(a) | b; }

// The kinds named in `names` (the key Public); unknown names are left out
// (the configuration decoder refuses them).
ReadKinds ReadKindsNamed(const std::vector<std::string>& names);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Failed attempts by address: more than k_max_failures within a minute
// blocks the address for a minute. Holds at most `capacity` addresses.
// Thread-safe.
class FailureLimiter {
 public:
  static constexpr int k_max_failures = 10;
  static constexpr std::chrono::seconds k_window{60};

  explicit FailureLimiter(SteadyClock clock, size_t capacity = 4096);

  // Whether `address` is blocked now.
  bool Blocked(const std::string& address);
  // Count one failure of `address`.
  void Fail(const std::string& address);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    int failures = 0;
    std::chrono::steady_clock::time_point blocked_until;
  };
  void makeRoom(std::chrono::steady_clock::time_point now);

  const SteadyClock m_clock;
  const size_t m_capacity;
  std::mutex m_mutex;
  std::unordered_map<std::string, Entry> m_entries;  // guarded by m_mutex
};

// The readers and read tokens as loaded from their files.
struct ReaderTable {
  // Name to crypt hash.
  std::unordered_map<std::string, std::string> readers;
  // Lowercase hex SHA-256 digests of the read tokens, with their names.
  std::vector<std::pair<std::string, std::string>> tokens;
};

// Add the lines "name:hash" of `text` to `table.readers`; lines that are
// empty or start with '#' are skipped, and other bad lines reported in
// `problems` by number. Hashes other than bcrypt and SHA-crypt are refused.
void ParseReaders(std::string_view text, ReaderTable& table, std::vector<std::string>& problems);
// Likewise for the lines "name:sha256-hex" of a read tokens file.
void ParseReadTokens(std::string_view text, ReaderTable& table, std::vector<std::string>& problems);

// What a request offers to read with.
struct Attempt {
  // The Authorization header, or empty.
  std::string authorization;
  // The query parameter "key", for badges.
  std::optional<std::string> badge_key;
  // The client's address, for the failure limit and the log.
  std::string peer;
};

// What tells that a file changed: its inode, modification time and size.
struct FileStamp {
  ino_t inode = 0;
  int64_t mtime_ns = -1;
  int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

class Access {
 public:
  // Reads the files of `config` at once (problems are logged; a file that
  // cannot be read gives no readers). `clock` drives the failure limit, the
  // cache of good logins and the checks for changed files.
  explicit Access(
      const Config& config, SteadyClock clock = [] { return std::chrono::steady_clock::now(); });
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // Whether a route that shows `kinds` is open to anyone.
  bool IsPublic(ReadKinds kinds) const { return kinds.Within(m_public); }

  // Nothing when `attempt` may read what `kinds` shows; else the reply:
  // 401 with a Basic challenge, 429 for an address with too many failures,
  // 503 when no worker is free to check a password.
  boost::asio::awaitable<std::optional<http::Reply>> Check(ReadKinds kinds, Attempt attempt);

  // Read both files again now (for SIGHUP). Files are also read again when
  // their modification time changes, looked at once a second at most.
  void Reload();

  // Seconds a good name and password are trusted without crypt again.
  static constexpr std::chrono::seconds k_cache_time{60};

 private:
  std::shared_ptr<const ReaderTable> table();
  void load(std::unique_lock<std::mutex>& lock);
  http::Reply challenge() const;
  bool cached(const std::string& key);
  void remember(const std::string& key);
  void fail(const Attempt& attempt, std::string_view who);

  const ReadKinds m_public;
  const std::string m_realm;
  const std::string m_badge_key;
  const std::string m_readers_path;
  const std::string m_tokens_path;
  const SteadyClock m_clock;
  FailureLimiter m_failures;

  std::mutex m_mutex;
  std::shared_ptr<const ReaderTable> m_table;       // guarded by m_mutex
  FileStamp m_readers_stamp;                        // guarded by m_mutex
  FileStamp m_tokens_stamp;                         // guarded by m_mutex
  std::chrono::steady_clock::time_point m_checked;  // guarded by m_mutex
  std::unordered_map<std::string, std::chrono::steady_clock::time_point>
      m_good;  // guarded by m_mutex

  // crypt_r with bcrypt takes tens of milliseconds: never on an I/O thread.
  WorkerPool m_crypt_pool{2, 64};
};

// `handler` behind the gate of `access` for a route that shows `kinds`:
// `handler` itself when the route is public.
http::Handler Gate(Access& access, ReadKinds kinds, http::Handler handler);

}  // namespace kilnyard
