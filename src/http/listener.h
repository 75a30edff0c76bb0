// The listener: one acceptor on an io_context that its owner runs, a cap on
// connections that keeps file descriptors in reserve for the rest of the
// process, and a session started for each connection it accepts.
#pragma once

#include <utility>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/router.h"
#include "http/server_limits.h"
#include "http/tls.h"
#include "util/result.h"

namespace kilnyard::http {

// An acceptor serving `router` on an io_context that its owner runs.
class Listener {
 public:
  // Bind `addr` (":8080", "host:port", "[v6]:port") and start accepting on
  // `io`, over TLS alone when `tls` is given. If accepting fails for good,
  // `io` is stopped.
  static Result<std::shared_ptr<Listener>> Start(boost::asio::io_context& io,
                                                 const std::string& addr,
                                                 std::shared_ptr<const Router> router,
                                                 const ServerLimits& limits = {},
                                                 const std::optional<TlsFiles>& tls = std::nullopt);
  ~Listener();

  // The bound address as "host:port" ("[v6]:port").
  std::string Address() const;
  unsigned short Port() const;
  // Connections being served now.
  size_t Connections() const;
  // Requests read and not yet answered.
  size_t InFlight() const;
  // Refuse new connections from now on; those being served go on.
  void StopAccepting();
  // The error that ended accepting, if any.
  std::string Failure() const;
  // Read the TLS files again; new connections use them, those open keep
  // theirs. On failure the pair in use stays.
  Status ReloadTls();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

}  // namespace kilnyard::http
