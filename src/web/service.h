// The service: everything the routes and builds share, made once at start-up
// and handed to every handler explicitly (two services can live in one
// process, as tests do).
#pragma once

#include <memory>
#include <string>

#include "runner/builds.h"
#include "runner/janitor.h"
#include "runner/outbound.h"
#include "runner/provenance.h"
#include "runner/runner.h"
#include "runner/scheduler.h"
#include "store/build_log.h"
#include "store/config.h"
#include "util/time.h"
#include "util/worker_pool.h"
#include "web/access.h"
#include "web/live_readers.h"
#include "web/metrics.h"
#include "web/page_cache.h"
#include "web/template_set.h"

namespace kilnyard {

// The loaded texts of the operator's script templates.
struct ScriptTemplates {
  std::string install;
  std::string test;
};

struct Service {
  Service(Config config_, ScriptTemplates scripts_, std::unique_ptr<Runner> runner_,
          std::string version_ = "unknown")
      : config(std::move(config_)),
        log(config),
        scripts(std::move(scripts_)),
        runner(std::move(runner_)),
        version(std::move(version_)),
        signing(LoadBuildSigning(config, version)),
        builds(BuildContext{config, log, *runner, signing ? &*signing : nullptr, &events},
               Scheduler::LimitsOf(config)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fixed once the service is made.
  const Config config;
  BuildLog log;
  const ScriptTemplates scripts;
  // Every template the routes render, parsed once from the texts above.
  const TemplateSet templates = ParseTemplateSet(scripts);
  const std::unique_ptr<Runner> runner;
  // The program's version, as `git describe` gave it at build time.
  const std::string version;
  // The signing key and what provenance states; an error (a SigningKey that
  // cannot be used) ends start-up.
  const Result<BuildSigning> signing;
  // Commit statuses and announcements of builds, sent from a queue of their
  // own. Made before the builds, which tell it their events, and so gone
  // after them.
  Outbound outbound{config, log};
  // Artifact retention; its thread runs from StartServer on.
  Janitor janitor{config, log};
  // What the builds tell of their lives goes to both.
  BuildEventsFanOut events{{&outbound, &janitor}};
  // Starting, cancelling, following and ending builds. Made after the
  // configuration, the log and the runner, which it uses, and so gone before
  // them; its threads start with the service.
  Builds builds;

  // When the service began to serve: builds that stopped since then are
  // the ones /metrics counts as finished. StartServer sets it again after
  // ending the builds the last run left behind, before serving starts.
  TimePoint started_at = Now();
  // Clients following builds' output.
  LiveReaders live_readers{static_cast<size_t>(config.MaxLiveReaders)};
  // Requests answered, by route and status.
  RequestCounts requests;
  // Who may read what; its files are read again on Reload (SIGHUP) and when
  // they change.
  Access access{config};
  // Work that a reply needs and that must not hold an I/O thread: the API's
  // records, encoded a piece at a time while they are sent.
  WorkerPool reply_work{2, 4096};
  // Rendered index and build pages, shared by every connection.
  PageCache pages{static_cast<size_t>(config.PageCacheBytes)};
};

}  // namespace kilnyard
