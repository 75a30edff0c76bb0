// The service: everything the routes and builds share, made once at start-up
// and handed to every handler explicitly (two services can live in one
// process, as tests do).
#pragma once

#include <memory>
#include <string>

#include "runner/build.h"
#include "runner/runner.h"
#include "store/build_log.h"
#include "store/config.h"
#include "util/time.h"
#include "web/metrics.h"

namespace kilnyard {

// The loaded texts of the operator's script templates.
struct ScriptTemplates {
  std::string install;
  std::string test;
};

struct Service {
  Service(Config config_, ScriptTemplates scripts_, std::unique_ptr<Runner> runner_)
      : config(std::move(config_)),
        log(config.DataDir),
        scripts(std::move(scripts_)),
        runner(std::move(runner_)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fixed once the service is made.
  const Config config;
  BuildLog log;
  const ScriptTemplates scripts;
  const std::unique_ptr<Runner> runner;
  // When the service was made: builds that stopped since then are the ones
  // /metrics counts as finished.
  const TimePoint started_at = Now();
  // Requests answered, by route and status.
  RequestCounts requests;

  BuildContext Builds() { return {config, log, *runner}; }
};

}  // namespace kilnyard
