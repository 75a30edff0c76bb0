#include "web/start_server.h"

#include <sys/stat.h>

#include <csignal>

#include "http/listen_addr.h"
#include "http/server.h"
#include "http/tls.h"
#include "runner/schedules.h"
#include "util/fs.h"
#include "util/log.h"

namespace kilnyard {

std::optional<StartFailure> StartServer(Service& service) {
  using Stage = StartFailure::Stage;
  const Config& config = service.config;
  LogInfo("kilnyard starting on " + config.Addr + " (version " + service.version + ")");
  // A client that hangs up must not kill the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file that reaches the size limit: the write fails, the save reports
  // it and is undone.
  std::signal(SIGXFSZ, SIG_IGN);
  // A hangup (a closed terminal, an operator's reload) must not end the
  // process before the server takes the signal over.
  std::signal(SIGHUP, SIG_IGN);
  // Settings that cannot work are reported before anything is made or bound.
  if (Result<http::ListenAddr> addr = http::ParseListenAddr(config.Addr); !addr) {
    return StartFailure{Stage::Listener, addr.error()};
  }
  std::optional<http::TlsFiles> tls;
  if (!config.TLSCert.empty() || !config.TLSKey.empty()) {
    if (config.TLSCert.empty() || config.TLSKey.empty()) {
      return StartFailure{Stage::Listener,
                          std::string(config.TLSCert.empty() ? "TLSCert" : "TLSKey") +
                              " is empty while " + (config.TLSCert.empty() ? "TLSKey" : "TLSCert") +
                              " is set: set both for HTTPS, or neither for plain HTTP"};
    }
    tls = http::TlsFiles{config.TLSCert, config.TLSKey};
    if (auto loaded = http::LoadTlsContext(*tls); !loaded) {
      return StartFailure{Stage::Listener, loaded.error()};
    }
  }
  if (config.DataDir.empty()) {
    return StartFailure{Stage::DataDir, "DataDir is empty: set it in " + config.ConfigPath +
                                            " to the data directory's path, such as \"./data\""};
  }
  if (struct stat st{}; ::stat(config.DataDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return StartFailure{Stage::DataDir, "DataDir " + config.DataDir + " is not a directory"};
  }
  if (!Exists(config.DataDir)) {
    if (Status made = MakeDirs(config.DataDir, 0776); !made) {
      return StartFailure{Stage::DataDir, made.error()};
    }
  }
  if (Status loaded = service.log.Load(); !loaded) {
    return StartFailure{Stage::Database, loaded.error()};
  }
  // Builds that were waiting or running when the server last stopped ran no
  // further: their records say so, rather than "running" for good.
  if (Status ended = service.builds.EndUnfinished(); !ended) {
    return StartFailure{Stage::Database, "unable to save db: " + ended.error()};
  }
  // Those endings belong to the last run, not to the builds finished since.
  service.started_at = Now();
  service.janitor.Start();
  auto router = std::make_shared<http::Router>();
  RegisterRoutes(*router, service);
  ScheduleRunner schedules(config.Schedules, TimeZone::Local(),
                           ServerScheduleHooks(config, service.log, service.builds));
  schedules.Start();
  http::StopHooks hooks;
  hooks.on_stop = [&service, &schedules] {
    // No scheduled build may start once the builds are stopping.
    schedules.Stop();
    service.builds.Shutdown();
    LogInfo("every build stopped");
    service.janitor.Stop();
    // The statuses of the builds just stopped get a moment to go out.
    service.outbound.Stop(std::chrono::seconds(2));
  };
  hooks.on_hurry = [&service] { service.builds.Hurry(std::chrono::seconds(1)); };
  hooks.on_reload = [&service] {
    service.access.Reload();
    service.outbound.Reload();
  };
  Status served = http::Serve(config.Addr, router, {}, hooks, tls);
  if (Status flushed = service.log.Flush(); !flushed) LogWarning("flush db: " + flushed.error());
  if (served) return std::nullopt;
  return StartFailure{Stage::Listener, served.error()};
}

}  // namespace kilnyard
