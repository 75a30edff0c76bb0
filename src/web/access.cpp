/*
 * Decides whether a request may read what a route shows. Gate wraps a handler so that Check runs
 * first; Check passes public kinds, then tries the block on the address, the badge key, a Bearer
 * token and last a Basic login. Names and hashes come from an immutable table that table() swaps
 * for a new one when either file's stamp changes, so a check keeps the table it began with. Good
 * logins are cached to spare the slow crypt, which runs on a worker pool; failed attempts feed a
 * limiter keyed by peer address.
 */
#include "web/access.h"

#include <crypt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "http/authorization.h"
#include "util/digest.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/offload.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t k_max_cached_logins = 1024;

// Hashes that crypt_r checks and that are slow on purpose.
bool isKnownHash(std::string_view hash) {
  for (std::string_view prefix : {"$2b$", "$2y$", "$2a$", "$5$", "$6$"}) {
    if (hash.starts_with(prefix)) return true;
  }
  return false;
}

bool isSha256Hex(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Each "name:value" line of `text` to `add`; blank lines and '#' comments
// skipped.
template <class Add>
void eachEntry(std::string_view text, std::string_view what, std::vector<std::string>& problems,
               Add add) {
  // Counts skipped lines too, so that a reported number matches the line in the file.
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0 and would start the text over
    // without end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Done before the blank test, so that a blank line ending in CRLF also counts as blank.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // The first colon splits the line; later ones stay in the value. An empty name is a problem,
    // while an empty value is left for `add` to judge.
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !add(line.substr(0, colon), line.substr(colon + 1))) {
      problems.push_back("line " + std::to_string(number) + ": not name:" + std::string(what));
    }
  }
}

// A file that is absent or cannot be examined gets the default stamp, whose size of -1 no real
// file has, so its later appearance counts as a change.
FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds make one number: 3 s and 5 ns give 3000000005.
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size)};
}

// The hash of `password` under `setting` (a whole stored hash, whose salt and
// cost it takes); empty on failure.
std::string cryptHash(const std::string& password, const std::string& setting) {
  // On the heap because crypt_data is large, commonly tens of kilobytes, too much for a thread's
  // stack to take lightly.
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_r(password.c_str(), setting.c_str(), data.get());
  // crypt_r reports failure either by null or by a string that starts with '*', depending on the
  // library.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

// A task for the worker pool; a plain function, so that no capturing lambda
// lives in a coroutine body.
auto cryptTask(std::string password, std::string setting) {
  // Both strings are owned by the task, since it runs on another thread.
  return [password = std::move(password), setting = std::move(setting)] {
    return cryptHash(password, setting);
  };
}

std::string quotedString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // Control bytes cannot stand in a header value.
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

ReadKinds ReadKindsNamed(const std::vector<std::string>& names) {
  ReadKinds kinds;
  for (const std::string& name : names) {
    auto it = std::find(k_read_kinds.begin(), k_read_kinds.end(), name);
    if (it != k_read_kinds.end()) {
      // The position in k_read_kinds is the enum value: a name found at index 2 becomes
      // ReadKind::Artifacts, bit value 4.
      kinds = kinds | static_cast<ReadKind>(it - k_read_kinds.begin());
    }
  }
  return kinds;
}

FailureLimiter::FailureLimiter(SteadyClock clock, size_t capacity)
    : m_clock(std::move(clock)), m_capacity(std::max<size_t>(capacity, 1)) {}

bool FailureLimiter::Blocked(const std::string& address) {
  const SteadyTime now = m_clock();
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(address);
  return it != m_entries.end() && now < it->second.blocked_until;
}

// Counts in a window that opens at the first failure and is renewed by the first failure at least
// k_window later. The eleventh failure within one window sets the block.
void FailureLimiter::Fail(const std::string& address) {
  const SteadyTime now = m_clock();
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(address);
  if (it == m_entries.end()) {
    // Must come before emplace, which could otherwise push the map past m_capacity.
    makeRoom(now);
    it = m_entries.emplace(address, Entry{now, 0, {}}).first;
  }
  Entry& entry = it->second;
  if (now - entry.window_start >= k_window) {
    entry.window_start = now;
    entry.failures = 0;
  }
  // With a window opened at 0 s and the eleventh failure at 5 s, the block lasts until 65 s. By
  // then the window is over as well, so the next failure counts from one again.
  if (++entry.failures > k_max_failures) entry.blocked_until = now + k_window;
}

// Called with m_mutex held. Entries whose window and block are both over carry no information and
// go first.
void FailureLimiter::makeRoom(SteadyTime now) {
  if (m_entries.size() < m_capacity) return;
  std::erase_if(m_entries, [now](const auto& item) {
    return now - item.second.window_start >= k_window && now >= item.second.blocked_until;
  });
  // Still full: an address not blocked gives way, else any.
  if (m_entries.size() < m_capacity) return;
  auto victim = std::find_if(m_entries.begin(), m_entries.end(),
                             [now](const auto& item) { return now >= item.second.blocked_until; });
  // The map is not empty here, as the constructor keeps m_capacity at 1 or more, so begin() can be
  // erased.
  m_entries.erase(victim != m_entries.end() ? victim : m_entries.begin());
}

void ParseReaders(std::string_view text, ReaderTable& table, std::vector<std::string>& problems) {
  eachEntry(text, "bcrypt or SHA-crypt hash", problems,
            [&table](std::string_view name, std::string_view hash) {
              if (!isKnownHash(hash)) return false;
              // When a name is repeated, the last valid line wins.
              table.readers.insert_or_assign(std::string(name), std::string(hash));
              return true;
            });
}

void ParseReadTokens(std::string_view text, ReaderTable& table,
                     std::vector<std::string>& problems) {
  eachEntry(text, "sha256 hex", problems, [&table](std::string_view name, std::string_view hex) {
    std::string lower(hex);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!isSha256Hex(lower)) return false;
    // Repeated names are all kept, so one name may hold several valid tokens.
    table.tokens.emplace_back(std::string(name), std::move(lower));
    return true;
  });
}

// `clock` is moved into m_clock, so m_failures must copy m_clock and not the parameter. This
// relies on m_clock being declared before m_failures.
Access::Access(const Config& config, SteadyClock clock)
    : m_public(ReadKindsNamed(config.Public)),
      m_realm(config.RepoName),
      m_badge_key(config.BadgeKey),
      m_readers_path(config.ReadersFile),
      m_tokens_path(config.ReadTokensFile),
      m_clock(std::move(clock)),
      m_failures(m_clock),
      m_table(std::make_shared<ReaderTable>()) {
  Reload();
}

void Access::Reload() {
  std::unique_lock lock(m_mutex);
  load(lock);
}

// The unused parameter makes the caller show that it holds m_mutex, which is not recursive and so
// cannot be taken here.
void Access::load(std::unique_lock<std::mutex>& /*lock*/) {
  m_checked = m_clock();
  // Stamps are taken before the contents are read: a write in between leaves an old stamp, and the
  // next look loads the file again.
  m_readers_stamp = stampOf(m_readers_path);
  m_tokens_stamp = stampOf(m_tokens_path);
  auto table = std::make_shared<ReaderTable>();
  for (const auto& [path, readers] :
       {std::pair{&m_readers_path, true}, std::pair{&m_tokens_path, false}}) {
    if (path->empty()) continue;
    Result<std::string> text = ReadFile(*path);
    if (!text) {
      LogError("access: " + LogEscape(*path) +
               " not read, it gives no access: " + LogEscape(text.error()));
      // The new table still replaces the old one, so entries loaded earlier from this file are
      // dropped.
      continue;
    }
    std::vector<std::string> problems;
    if (readers) {
      ParseReaders(*text, *table, problems);
    } else {
      ParseReadTokens(*text, *table, problems);
    }
    for (const std::string& problem : problems) {
      LogWarning("access: " + LogEscape(*path) + " " + problem + ", skipped");
    }
  }
  m_table = std::move(table);
  // A changed file may have changed a password.
  m_good.clear();
}

// Returns a shared snapshot. The files are looked at once a second at most, and the lock is held
// during a load, so other callers wait for the new table.
std::shared_ptr<const ReaderTable> Access::table() {
  std::unique_lock lock(m_mutex);
  const SteadyTime now = m_clock();
  if (now - m_checked >= std::chrono::seconds(1)) {
    m_checked = now;
    if (stampOf(m_readers_path) != m_readers_stamp || stampOf(m_tokens_path) != m_tokens_stamp) {
      load(lock);
    }
  }
  return m_table;
}

bool Access::cached(const std::string& key) {
  std::lock_guard lock(m_mutex);
  auto it = m_good.find(key);
  return it != m_good.end() && m_clock() < it->second;
}

void Access::remember(const std::string& key) {
  std::lock_guard lock(m_mutex);
  const SteadyTime now = m_clock();
  if (m_good.size() >= k_max_cached_logins) {
    std::erase_if(m_good, [now](const auto& item) { return now >= item.second; });
    // Nothing had expired, so the whole cache goes; the cost is one more crypt for each reader.
    if (m_good.size() >= k_max_cached_logins) m_good.clear();
  }
  m_good.insert_or_assign(key, now + k_cache_time);
}

void Access::fail(const Attempt& attempt, std::string_view who) {
  m_failures.Fail(attempt.peer);
  LogWarning("access: refused " + std::string(who) + " from " + LogEscape(attempt.peer));
}

http::Reply Access::challenge() const {
  http::Reply reply =
      http::TextError(beast_http::status::unauthorized, "401 unauthorized: log in to read this");
  // std::get throws unless TextError made a StringResponse, which the header changes below need.
  auto& res = std::get<http::StringResponse>(reply);
  res.set(beast_http::field::www_authenticate,
          "Basic realm=" + quotedString(m_realm) + ", charset=\"UTF-8\"");
  res.set(beast_http::field::cache_control, "no-store");
  return reply;
}

boost::asio::awaitable<std::optional<http::Reply>> Access::Check(ReadKinds kinds, Attempt attempt) {
  if (IsPublic(kinds)) co_return std::nullopt;
  // Stands before any credential is examined, so a blocked address is refused even with a correct
  // password and costs no hashing.
  if (m_failures.Blocked(attempt.peer)) {
    http::Reply reply = http::TextError(beast_http::status::too_many_requests,
                                        "too many failed logins; try again in a minute");
    std::get<http::StringResponse>(reply).set(beast_http::field::retry_after, "60");
    co_return reply;
  }
  // The badge key opens a badge, and nothing else.
  if (attempt.badge_key && kinds.Within(ReadKind::Badge)) {
    if (!m_badge_key.empty() && SecretsEqual(*attempt.badge_key, m_badge_key)) {
      co_return std::nullopt;
    }
    fail(attempt, "a wrong badge key");
    co_return challenge();
  }
  const std::optional<http::Authorization> auth = http::ParseAuthorization(attempt.authorization);
  // Missing or unparsable credentials are challenged but not counted, since browsers commonly ask
  // once without any before they prompt.
  if (!auth) co_return challenge();
  // Held across the co_await below: it keeps `known` valid even if a reload replaces m_table
  // meanwhile.
  const std::shared_ptr<const ReaderTable> readers = table();
  const std::string& secret = auth->credentials.password;

  if (auth->scheme == http::Authorization::Scheme::Bearer) {
    const std::string digest = HexEncode(Sha256(secret));
    bool good = false;
    // Every entry compared, so that the time says nothing of which.
    for (const auto& [name, hex] : readers->tokens) good |= SecretsEqual(digest, hex);
    if (good) co_return std::nullopt;
    fail(attempt, "an unknown read token");
    co_return challenge();
  }

  const std::string& name = auth->credentials.name;
  // Name, a zero byte, then the password's digest, so the cache holds no plain password. A
  // different password gives a different key and misses the cache.
  std::string key = name;
  key.push_back('\0');
  key += Sha256(secret);
  if (cached(key)) co_return std::nullopt;
  auto known = readers->readers.find(name);
  // An unknown name is hashed against a reader's hash all the same, so that
  // a failure takes as long whether the name exists or not.
  std::string setting;
  if (known != readers->readers.end()) {
    setting = known->second;
  } else if (!readers->readers.empty()) {
    setting = readers->readers.begin()->second;
  }
  bool good = false;
  if (!setting.empty()) {
    std::optional<std::string> hash =
        co_await RunBlocking(m_crypt_pool, cryptTask(secret, setting));
    // The pool had no room. The password was not judged, so this does not count as a failure.
    if (!hash) {
      co_return http::TextError(beast_http::status::service_unavailable,
                                "too many logins being checked; try again later");
    }
    // The test of `known` is essential: an unknown name was hashed with another reader's setting,
    // and that reader's password would match it.
    good = known != readers->readers.end() && !hash->empty() && SecretsEqual(*hash, setting);
  }
  if (good) {
    remember(key);
    co_return std::nullopt;
  }
  fail(attempt, "reader \"" + LogEscape(name) + "\"");
  co_return challenge();
}

namespace {

// Parameters are taken by value because the coroutine outlives the call that starts it; `access`
// is only pointed to.
boost::asio::awaitable<http::Reply> gated(Access* access, ReadKinds kinds,
                                          std::shared_ptr<const http::Handler> handler,
                                          http::Request req) {
  Attempt attempt;
  attempt.authorization = std::string(req.message[beast_http::field::authorization]);
  // The query parameter is offered only on routes that show nothing but badges.
  if (kinds.Within(ReadKind::Badge)) attempt.badge_key = req.Query("key");
  attempt.peer = req.peer;
  std::optional<http::Reply> refused = co_await access->Check(kinds, std::move(attempt));
  if (refused) co_return std::move(*refused);
  // `req` is moved only now, after the attempt has copied what it needs from it.
  co_return co_await (*handler)(std::move(req));
}

}  // namespace

// The returned handler refers to `access`, which must outlive it. Whether the route is public is
// settled once, here, which holds because m_public is const.
http::Handler Gate(Access& access, ReadKinds kinds, http::Handler handler) {
  if (access.IsPublic(kinds)) return handler;
  // Shared so that each request's coroutine keeps the handler alive without copying it.
  auto shared = std::make_shared<const http::Handler>(std::move(handler));
  return [&access, kinds, shared](http::Request req) {
    return gated(&access, kinds, shared, std::move(req));
  };
}

}  // namespace kilnyard
