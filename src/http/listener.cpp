/*
 * Binds one address, accepts connections on it and hands them to sessions, over TLS or plain.
 * Start resolves the address, loads the certificate, fixes the connection cap and binds before it
 * spawns the accept loop, so those errors come back to the caller. The Listener, the loop and the
 * sessions share one State, which therefore outlives the Listener. Shutdown sets a flag and then
 * closes the acceptor on the io_context; an accept error that retrying cannot cure is recorded and
 * stops the io_context.
 */
#include "http/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "http/listen_addr.h"
#include "http/session.h"
#include "util/fs.h"
#include "util/log.h"

namespace kilnyard::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct Listener::State {
  State(asio::io_context& io, std::shared_ptr<const Router> router, const ServerLimits& limits)
      : io(io), acceptor(io), sessions(std::move(router), limits) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  // The router, the limits and the counters, which sessions hold on to.
  SessionContext sessions;
  // Set before the acceptor is closed, so that the loop can tell a shutdown from an accept error.
  std::atomic<bool> closing{false};
  mutable std::mutex failure_mutex;
  std::string failure;  // guarded by failure_mutex
  // Set when the listener speaks TLS; the context is replaced by a reload.
  std::optional<TlsFiles> tls_files;
  mutable std::mutex tls_mutex;
  std::shared_ptr<asio::ssl::context> tls;  // guarded by tls_mutex

  // Returns a counted copy taken under the lock, so a reload can swap the context while a session
  // still uses the old one. Null on a plain listener.
  std::shared_ptr<asio::ssl::context> currentTls() const {
    std::lock_guard lock(tls_mutex);
    return tls;
  }
};

namespace {

// Tells errors that may pass, such as a full descriptor table or a client gone before it was
// accepted, from those that end the loop. A value missing from this list stops the whole
// io_context.
bool isTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// How many connections to serve at once: each may hold a socket and a file
// being sent, and a reserve of descriptors stays free for clones, make runs
// and saves, so that a flood of clients cannot make a save fail.
size_t connectionCap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const size_t total = static_cast<size_t>(limit.rlim_cur);
  const size_t reserve = std::max<size_t>(32, total / 4);
  // With a limit of 1024 the reserve is 256 and the cap (1024 - 256) / 2 = 384. With a limit of 20
  // the reserve is 32, and the comparison avoids an unsigned subtraction that would wrap; the cap
  // is then 1.
  return total > reserve + 2 ? (total - reserve) / 2 : 1;
}

// The state is taken by value: the coroutine frame then owns a share and keeps the acceptor alive
// after the Listener is gone.
asio::awaitable<void> acceptLoop(std::shared_ptr<Listener::State> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  const size_t cap = state->sessions.limits.max_connections;
  for (;;) {
    error_code ec;
    // At the cap, leave new connections in the kernel's backlog.
    while (state->sessions.connections.load(std::memory_order_relaxed) >= cap && !state->closing) {
      // Nothing wakes the loop when a session ends, so the count is read again every 10 ms.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Each connection on a strand of its own, shared with its watchdog.
    tcp::socket socket(asio::make_strand(state->io));
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before the error, because closing the acceptor completes the accept with one, and
    // that must not be recorded as a failure.
    if (state->closing) break;
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        std::lock_guard lock(state->failure_mutex);
        state->failure = ec.message();
        break;
      }
      // Out of descriptors or similar: wait and retry instead of ending the
      // process, so a flood of connections cannot stop the server.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      LogError("http: accept error: " + ec.message() + "; retrying in " +
               std::to_string(delay.count()) + "ms");
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Failures in a row wait 5, 10, 20 and so on up to 640, then 1000 ms; one success starts the
    // series over.
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted before the session starts, so that the next pass already sees it when it checks the
    // cap.
    state->sessions.connections.fetch_add(1, std::memory_order_relaxed);
    // The last argument points at the sessions member but shares ownership of the whole State.
    StartSession(std::move(socket), state->currentTls(),
                 std::shared_ptr<SessionContext>(state, &state->sessions));
  }
  // Reached on shutdown too, when the io_context must keep running for the sessions still open.
  if (!state->closing) state->io.stop();
}

// Endpoints for `addr`; an empty host means every interface.
Result<std::vector<tcp::endpoint>> resolveAddr(asio::io_context& io, const std::string& addr) {
  Result<ListenAddr> parsed = ParseListenAddr(addr);
  if (!parsed) return Error{parsed.error()};
  const std::string& host = parsed->host;
  const std::string port = std::to_string(parsed->port);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  tcp::resolver resolver(io);
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  if (host.empty()) {
    // The IPv6 wildcard comes first because Start makes that socket take IPv4 as well. If the host
    // has no usable IPv6, the IPv4 wildcard is tried, and its result replaces the first error.
    auto results = resolver.resolve(tcp::v6(), "::", port, flags, ec);
    if (ec || results.empty()) results = resolver.resolve(tcp::v4(), "0.0.0.0", port, flags, ec);
    if (!ec && !results.empty()) endpoints.push_back(results.begin()->endpoint());
  } else {
    auto results = resolver.resolve(host, port, flags, ec);
    if (!ec && !results.empty()) endpoints.push_back(results.begin()->endpoint());
  }
  // A lookup can succeed with no results, hence the fallback text for an unset error code.
  if (ec || endpoints.empty())
    return Error{"listen tcp " + addr + ": " + (ec ? ec.message() : "no such host")};
  return endpoints;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::Start(asio::io_context& io, const std::string& addr,
                                                  std::shared_ptr<const Router> router,
                                                  const ServerLimits& limits,
                                                  const std::optional<TlsFiles>& tls) {
  auto endpoints = resolveAddr(io, addr);
  if (!endpoints) return Error{endpoints.error()};
  // A successful resolveAddr holds at least one endpoint, so front() is valid.
  const tcp::endpoint endpoint = endpoints->front();

  auto state = std::make_shared<State>(io, std::move(router), limits);
  if (tls) {
    auto context = LoadTlsContext(*tls);
    if (!context) return Error{context.error()};
    state->tls_files = tls;
    state->tls = std::move(*context);
  }
  ServerLimits& limits_in_use = state->sessions.limits;
  // Zero means that the cap is worked out from the descriptor limit. This must come before the
  // accept loop starts, since the loop reads the cap once.
  if (limits_in_use.max_connections == 0) limits_in_use.max_connections = connectionCap();
  tcp::acceptor& acceptor = state->acceptor;
  error_code ec;
  // Captures ec by reference, so it reports the call that has just failed.
  auto fail = [&](std::string_view what) {
    return SysError("listen tcp", addr + ": " + std::string(what), ec.value());
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
  // Must precede bind: the system refuses to change this option on a bound socket.
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  asio::co_spawn(io, acceptLoop(state), asio::detached);
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  // The accept loop sees the flag once its pending accept is cancelled.
  m_state->closing = true;
  // Closed on the io_context, where the loop uses the acceptor, not on the caller's thread. The
  // captured share keeps the State alive until then.
  asio::post(m_state->io, [state = m_state] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

std::string Listener::Address() const {
  error_code ec;
  const tcp::endpoint bound = m_state->acceptor.local_endpoint(ec);
  const std::string host = bound.address().to_string();
  return (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound.port());
}

unsigned short Listener::Port() const {
  error_code ec;
  return m_state->acceptor.local_endpoint(ec).port();
}

size_t Listener::Connections() const {
  return m_state->sessions.connections.load(std::memory_order_relaxed);
}

std::string Listener::Failure() const {
  std::lock_guard lock(m_state->failure_mutex);
  return m_state->failure;
}

void Listener::StopAccepting() {
  m_state->closing = true;
  asio::post(m_state->io, [state = m_state] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

size_t Listener::InFlight() const { return m_state->sessions.in_flight.load(); }

Status Listener::ReloadTls() {
  if (!m_state->tls_files) return Error{"the listener does not speak TLS"};
  // Loaded before the lock is taken, so that file reads do not hold up the accept loop in
  // currentTls.
  auto context = LoadTlsContext(*m_state->tls_files);
  if (!context) return Error{context.error()};
  std::lock_guard lock(m_state->tls_mutex);
  m_state->tls = std::move(*context);
  return kilnyard::Ok();
}

}  // namespace kilnyard::http
