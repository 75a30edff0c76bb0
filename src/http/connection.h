// One connection of the server: its stream (plain TCP, or TLS over it) and
// the deadline that its watchdog enforces.
#pragma once

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>

namespace kilnyard::http {

using Clock = std::chrono::steady_clock;

// The watchdog on the connection's strand closes the socket at the deadline,
// which ends whatever operation is pending. It looks at least every
// `horizon`, so that a deadline moved to `horizon` or more from now, earlier
// or later, costs only a clock read: a request's steps never touch the
// timer. Only a deadline before the watchdog's next look wakes it.
template <class Stream>
struct BasicConnection {
  explicit BasicConnection(boost::asio::ip::tcp::socket socket)
      : stream(std::move(socket)), timer(stream.get_executor()) {}
  // Over TLS: the context is kept for as long as the connection lives, as a
  // reload may replace the listener's.
  BasicConnection(boost::asio::ip::tcp::socket socket,
                  std::shared_ptr<boost::asio::ssl::context> context)
      : tls_context(std::move(context)),
        stream(std::move(socket), *tls_context),
        timer(stream.get_executor()) {}

  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(stream).socket(); }

  void expireIn(Clock::duration limit) { expireAt(Clock::now() + limit); }
  void expireNever() { deadline = Clock::time_point::max(); }
  void expireAt(Clock::time_point at) {
    deadline = at;
    if (at < armed) timer.cancel();
  }
  void finish() {
    done = true;
    timer.cancel();
  }

  std::shared_ptr<boost::asio::ssl::context> tls_context;
  Stream stream;
  boost::asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  // The longest the watchdog sleeps; at most the shortest limit a step sets.
  Clock::duration horizon = Clock::duration::max();
  Clock::time_point armed = Clock::time_point::max();  // when the watchdog looks next
  bool done = false;
  bool timed_out = false;
};

using Connection = BasicConnection<boost::beast::tcp_stream>;
using TlsConnection = BasicConnection<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Close `conn`'s socket once its deadline passes; ends when the connection
// is finished. Runs on the connection's strand, beside its session.
template <class Conn>
boost::asio::awaitable<void> Watchdog(std::shared_ptr<Conn> conn) {
  namespace asio = boost::asio;
  while (!conn->done) {
    const Clock::time_point now = Clock::now();
    conn->armed = conn->deadline - now > conn->horizon ? now + conn->horizon : conn->deadline;
    conn->timer.expires_at(conn->armed);
    boost::system::error_code ec;
    co_await conn->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (conn->done) break;
    if (Clock::now() >= conn->deadline) {
      conn->timed_out = true;
      boost::system::error_code ignored;
      conn->socket().close(ignored);
      break;
    }
  }
}

}  // namespace kilnyard::http
