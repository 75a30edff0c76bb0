#include "runner/janitor.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "util/escape.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

constexpr auto k_hourly = std::chrono::hours(1);

// Whether `build` is older than `days` days at `now`.
bool olderThan(const Build& build, TimePoint now, int64_t days) {
  using Days = std::chrono::duration<double, std::ratio<86400>>;
  return Days(now - build.CreatedAt).count() > static_cast<double>(days);
}

// Slugs that no record still holding its artifacts names, among `slugs`.
std::vector<std::string> unclaimed(const BuildList& builds, const std::vector<std::string>& slugs) {
  std::set<std::string_view> claimed;
  for (const auto& build : builds) {
    if (build && !build->ArtifactsExpired.value_or(false)) claimed.insert(build->Slug);
  }
  std::vector<std::string> out;
  for (const std::string& slug : slugs) {
    if (!claimed.contains(slug)) out.push_back(slug);
  }
  return out;
}

}  // namespace

RetentionLimits RetentionOf(const Config& config) {
  return {config.KeepArtifacts, config.KeepArtifactDays};
}

JanitorPlan PlanJanitor(const BuildList& builds, TimePoint now, const RetentionLimits& limits) {
  JanitorPlan plan;
  if (limits.keep_builds <= 0 && limits.keep_days <= 0) return plan;
  // The newest success of each branch, by ID.
  std::unordered_map<std::string_view, int64_t> newest_success;
  for (const auto& build : builds) {
    if (build && StatusOf(*build) == BuildStatus::Success) {
      newest_success[build->Branch] = build->ID;
    }
  }
  // Builds are in ID order: the newest `keep_builds` are the last ones.
  const auto newest_from = static_cast<int64_t>(builds.size()) - limits.keep_builds;
  std::vector<const Build*> going;
  std::set<std::string_view> kept_slugs;
  for (size_t i = 0; i < builds.size(); ++i) {
    const Build* build = builds[i].get();
    if (!build) continue;
    if (build->ArtifactsExpired.value_or(false)) continue;
    const BuildStatus status = StatusOf(*build);
    const bool outside = (limits.keep_builds > 0 && static_cast<int64_t>(i) < newest_from) ||
                         (limits.keep_days > 0 && olderThan(*build, now, limits.keep_days));
    const auto success = newest_success.find(build->Branch);
    const bool exempt = status == BuildStatus::Queued || status == BuildStatus::Running ||
                        build->Kept.value_or(false) ||
                        (success != newest_success.end() && success->second == build->ID);
    if (outside && !exempt) {
      going.push_back(build);
    } else {
      kept_slugs.insert(build->Slug);
    }
  }
  std::set<std::string_view> planned;
  for (const Build* build : going) {
    if (kept_slugs.contains(build->Slug)) continue;
    plan.expire.push_back(build->ID);
    if (planned.insert(build->Slug).second) plan.slugs.push_back(build->Slug);
  }
  return plan;
}

KeepOutcome SetKept(BuildLog& log, int64_t id, bool kept) {
  if (!log.Get(id)) return KeepOutcome::NotFound;
  bool expired = false;
  // Looked at under the log's lock, so that a janitor run marks the record
  // either before the pin (the pin is refused) or not at all.
  Status saved = log.Amend(id, [kept, &expired](Build& build) {
    if (kept && build.ArtifactsExpired.value_or(false)) {
      expired = true;
      return;
    }
    // Absent rather than false, so that an unpinned record reads as before.
    build.Kept = kept ? std::optional<bool>(true) : std::nullopt;
  });
  if (!saved) {
    LogError("build " + std::to_string(id) + " keep: unable to save db: " + saved.error());
    return KeepOutcome::NotSaved;
  }
  return expired ? KeepOutcome::Expired : KeepOutcome::Done;
}

std::optional<uint64_t> FreeDiskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

Janitor::Hooks Janitor::SystemHooks(const Config& config) {
  return {Now, [data_dir = config.DataDir] { return FreeDiskSpace(data_dir); }};
}

Janitor::Janitor(const Config& config, BuildLog& log, Hooks hooks)
    : m_config(config), m_log(log), m_hooks(std::move(hooks)) {}

Janitor::~Janitor() { Stop(); }

JanitorPlan Janitor::Sweep() {
  std::lock_guard sweeping(m_sweeping);
  const RetentionLimits limits = RetentionOf(m_config);
  // Without limits nothing goes: spare the store a pass over the history.
  if (limits.keep_builds <= 0 && limits.keep_days <= 0) return {};
  JanitorPlan plan = PlanJanitor(m_log.Outlines(), m_hooks.now(), limits);
  JanitorPlan done;
  // One save for the whole sweep. A pin that came after the plan wins: each
  // record is looked at again under the store's lock.
  Status saved = m_log.AmendEach(plan.expire, [&done](Build& build) {
    if (build.Kept.value_or(false)) return;
    build.ArtifactsExpired = true;
    done.expire.push_back(build.ID);
  });
  if (!saved) {
    // Nothing is removed whose record may not say so.
    LogWarning("janitor: " + saved.error());
    return {};
  }
  if (done.expire.empty()) return done;
  // Only directories that no record still holding its artifacts names,
  // looked at after the marks: a build of the same commit may have come.
  const BuildList now = m_log.Outlines();
  for (const std::string& slug : unclaimed(now, plan.slugs)) {
    // An empty slug would name DataDir itself; NewBuild never makes one with
    // "..", so a record holding one was not written by us.
    if (slug.empty() || slug.find("..") != std::string::npos) continue;
    const std::string dir = JoinPath(m_config.DataDir, slug);
    LogInfo("janitor: removing artifacts " + LogEscape(dir));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      LogWarning("janitor: " + LogEscape(SysError("remove", dir, ec.value()).message));
      continue;
    }
    done.slugs.push_back(slug);
  }
  return done;
}

bool Janitor::EnsureSpace() {
  const auto enough = [this] {
    const std::optional<uint64_t> free = m_hooks.free_space();
    return !free || *free >= static_cast<uint64_t>(m_config.MinFreeDisk);
  };
  if (enough()) return true;
  Sweep();
  return enough();
}

void Janitor::Start() {
  std::lock_guard lock(m_mutex);
  if (m_thread.joinable() || m_stopping) return;
  m_requested = true;
  m_thread = std::thread([this] { loop(); });
}

void Janitor::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void Janitor::Ended(const std::shared_ptr<const Build>&) {
  {
    std::lock_guard lock(m_mutex);
    m_requested = true;
  }
  m_wake.notify_all();
}

void Janitor::loop() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    if (!m_requested) {
      m_wake.wait_for(lock, k_hourly, [this] { return m_stopping || m_requested; });
      if (m_stopping) break;
    }
    m_requested = false;
    lock.unlock();
    try {
      Sweep();
      // Short of space: a run of its own would find nothing more, but the
      // operator should know before triggers are refused.
      if (std::optional<uint64_t> free = m_hooks.free_space();
          free && *free < static_cast<uint64_t>(m_config.MinFreeDisk)) {
        LogWarning("janitor: " + std::to_string(*free) + " bytes free in DataDir, below " +
                   "MinFreeDisk " + std::to_string(m_config.MinFreeDisk));
      }
    } catch (const std::exception& e) {
      LogError(std::string("janitor: ") + e.what());
    }
    lock.lock();
  }
}

}  // namespace kilnyard
