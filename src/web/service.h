// The service: everything the routes and builds share, made once at start-up
// and handed to every handler explicitly (two services can live in one
// process, as tests do).
#pragma once

#include <memory>
#include <string>

#include "runner/build.h"
#include "runner/runner.h"
#include "runner/scheduler.h"
#include "store/build_log.h"
#include "store/config.h"
#include "util/time.h"
#include "util/worker_pool.h"
#include "web/metrics.h"

namespace kilnyard {

// The loaded texts of the operator's script templates.
struct ScriptTemplates {
  std::string install;
  std::string test;
};

inline constexpr size_t k_preparation_workers = 3;
inline constexpr size_t k_preparation_waiting = 16;
inline constexpr size_t k_cancel_workers = 1;
inline constexpr size_t k_cancel_waiting = 16;

struct Service {
  Service(Config config_, ScriptTemplates scripts_, std::unique_ptr<Runner> runner_,
          std::string version_ = "unknown")
      : config(std::move(config_)),
        log(config.DataDir, config.KeepBackups),
        scripts(std::move(scripts_)),
        runner(std::move(runner_)),
        version(std::move(version_)),
        scheduler(Builds(), Scheduler::LimitsOf(config)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fixed once the service is made.
  const Config config;
  BuildLog log;
  const ScriptTemplates scripts;
  const std::unique_ptr<Runner> runner;
  // The program's version, as `git describe` gave it at build time.
  const std::string version;
  // The builds that wait and run. Made before the pools and so gone after
  // them: their work hands builds to it.
  Scheduler scheduler;
  // Where triggers prepare builds (clone, append, save): a few at a time,
  // a few more waiting their turn, and a "busy" answer beyond that, so that
  // a flood of anonymous triggers can neither exhaust threads nor pile up.
  // Its threads start with the service.
  WorkerPool preparations{k_preparation_workers, k_preparation_waiting};
  // Where cancels end waiting builds (a save and a work directory removed).
  WorkerPool cancels{k_cancel_workers, k_cancel_waiting};

  // When the service began to serve: builds that stopped since then are
  // the ones /metrics counts as finished. StartServer sets it again after
  // ending the builds the last run left behind, before serving starts.
  TimePoint started_at = Now();
  // Requests answered, by route and status.
  RequestCounts requests;

  BuildContext Builds() { return {config, log, *runner}; }
};

}  // namespace kilnyard
