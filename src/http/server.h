// The HTTP/1.1 server: one acceptor, a pool of I/O threads, one coroutine per
// connection with keep-alive, time limits for slow and idle clients, a cap
// on connections that keeps file descriptors in reserve for the rest of the
// process, an orderly stop on SIGTERM or SIGINT, and HTTPS when configured.
// Its parts: listener.h (accepting), session.h (a connection's requests),
// reply_writer.h (replies onto the wire), host.h (the Host header).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/host.h"
#include "http/listener.h"
#include "http/router.h"
#include "http/server_limits.h"
#include "http/session.h"
#include "http/tls.h"
#include "util/result.h"

namespace kilnyard::http {

// What the server does when SIGTERM or SIGINT asks it to stop.
struct StopHooks {
  // Run on a thread of its own once new connections are refused, while
  // requests in flight go on; the server waits for it to return.
  std::function<void()> on_stop;
  // Run when a second signal comes; the server then stops at once.
  std::function<void()> on_hurry;
  // Run on a thread of its own at every SIGHUP, beside the TLS reload: the
  // files the operator may have changed are read again.
  std::function<void()> on_reload;
  // How long requests in flight may take to finish after the first signal
  // (and at least until on_stop returns).
  std::chrono::milliseconds drain{5000};
};

// Listen on `addr` and serve `router` until the listener fails (returns that
// error) or a signal stops it (as `hooks` say; returns Ok). With `tls`, the
// listener speaks HTTPS only, and SIGHUP reads its files again; without,
// SIGHUP is ignored.
Status Serve(const std::string& addr, std::shared_ptr<const Router> router,
             const ServerLimits& limits = {}, const StopHooks& hooks = {},
             const std::optional<TlsFiles>& tls = std::nullopt);

}  // namespace kilnyard::http
