// The reply writer, for plain and TLS connections alike.
#include "http/reply_writer.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_date.h"

namespace kilnyard::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// IMF-fixdate of the current second, cached per thread.
const std::string& httpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = FormatHttpDate(now);
    cached_at = now;
  }
  return cached;
}

// Write `res` (or its header alone), one piece at a time so that each piece
// the client takes moves the stall deadline on.
template <class Conn, class Body>
asio::awaitable<void> writeMessage(Conn& conn, beast_http::response<Body>& res, bool head_only,
                                   Clock::duration stall, error_code& ec) {
  res.set(beast_http::field::date, httpDate());
  beast_http::response_serializer<Body> sr{res};
  if (head_only) sr.split(true);
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    conn.expireIn(stall);
    co_await beast_http::async_write_some(conn.stream, sr,
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Send `length` bytes of `fd` from `offset` with sendfile(2), waiting for
// the socket to drain when the kernel's buffer is full.
asio::awaitable<void> sendFileRange(Connection& conn, int fd, uint64_t offset, uint64_t length,
                                    Clock::duration stall, error_code& ec) {
  constexpr uint64_t k_max_call = 1 << 30;
  // Yield now and then so that a fast reader cannot hold the thread.
  constexpr uint64_t k_fair_share = 16 << 20;
  tcp::socket& socket = conn.stream.socket();
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  uint64_t since_yield = 0;
  conn.expireIn(stall);
  while (!ec && length > 0) {
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(socket.native_handle(), fd, &off, std::min(length, k_max_call));
    if (n > 0) {
      conn.expireIn(stall);
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      if ((since_yield += static_cast<uint64_t>(n)) >= k_fair_share) {
        since_yield = 0;
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
      }
    } else if (n == 0) {
      // The file shrank under us: the promised length cannot be kept.
      ec = asio::error::eof;
    } else if (errno == EAGAIN) {
      since_yield = 0;
      co_await socket.async_wait(tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
    }
  }
}

template <class Conn>
asio::awaitable<void> writeBuffer(Conn& conn, std::string_view data, Clock::duration stall,
                                  error_code& ec) {
  while (!ec && !data.empty()) {
    conn.expireIn(stall);
    const size_t n = co_await conn.stream.async_write_some(
        asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    data.remove_prefix(n);
  }
}

// sendfile(2) cannot encrypt: over TLS the range is read in pieces and
// written through the stream. Reads come from the page cache as sendfile's
// would.
asio::awaitable<void> sendFileRange(TlsConnection& conn, int fd, uint64_t offset, uint64_t length,
                                    Clock::duration stall, error_code& ec) {
  constexpr size_t k_piece = size_t{64} * 1024;
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(length, k_piece)));
  while (!ec && length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else if (n == 0) {
      // The file shrank under us: the promised length cannot be kept.
      ec = asio::error::eof;
    } else {
      co_await writeBuffer(conn, std::string_view(piece.data(), static_cast<size_t>(n)), stall, ec);
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
  }
}

// The body of `reply`, after its header.
template <class Conn>
asio::awaitable<void> sendFileParts(Conn& conn, const FileReply& reply, Clock::duration stall,
                                    error_code& ec) {
  for (const FileReply::Part& part : reply.parts) {
    if (ec) co_return;
    co_await writeBuffer(conn, part.prefix, stall, ec);
    if (!ec) co_await sendFileRange(conn, *reply.fd, part.offset, part.length, stall, ec);
  }
  if (!ec) co_await writeBuffer(conn, reply.trailer, stall, ec);
}

// Watches the client of a streamed reply for as long as the body is sent:
// once the client closes or resets the connection, the body is cancelled, so
// that a reader waiting for output it will never take lets go of its
// connection at once. Lives on the connection's strand.
class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
 public:
  PeerWatch(tcp::socket& socket, std::shared_ptr<BodyStream> body)
      : m_socket(socket), m_body(std::move(body)), m_timer(socket.get_executor()) {}

  void Start() { check(); }

  // Before the socket is used for anything else. Runs in a destructor: a
  // timer that cannot be cancelled only wakes a check that sees m_stopped.
  void Stop() noexcept {
    m_stopped = true;
    try {
      m_timer.cancel();
    } catch (...) {
    }
    error_code ignored;
    m_socket.cancel(ignored);
  }

 private:
  enum class Peer { Quiet, Sending, Gone };

  // The readiness wait reports the peer's end of the stream (and errors) as
  // readable, alike with bytes it sent; poll(2)'s POLLRDHUP tells them apart
  // without reading, which over TLS would take bytes from the stream.
  Peer peer() const {
    pollfd p{m_socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return Peer::Quiet;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return Peer::Gone;
    return (p.revents & POLLIN) != 0 ? Peer::Sending : Peer::Quiet;
  }

  void check() {
    if (m_stopped) return;
    switch (peer()) {
      case Peer::Gone:
        m_body->Cancel();
        return;
      case Peer::Quiet:
        m_socket.async_wait(tcp::socket::wait_read,
                            [self = shared_from_this()](const error_code& ec) {
                              if (self->m_stopped) return;
                              // Aborted without Stop: the socket was closed.
                              if (ec) {
                                self->m_body->Cancel();
                              } else {
                                self->check();
                              }
                            });
        return;
      case Peer::Sending:
        // Bytes sent ahead (a pipelined request, a TLS alert) keep the socket
        // readable: look again now and then instead of waiting for it.
        m_timer.expires_after(std::chrono::milliseconds(500));
        m_timer.async_wait([self = shared_from_this()](const error_code& ec) {
          if (!ec) self->check();
        });
        return;
    }
  }

  tcp::socket& m_socket;
  std::shared_ptr<BodyStream> m_body;
  asio::steady_timer m_timer;
  bool m_stopped = false;
};

// Runs a PeerWatch while a stream is sent, and stops it however the stream
// ends.
class WatchGuard {
 public:
  explicit WatchGuard(std::shared_ptr<PeerWatch> watch) : m_watch(std::move(watch)) {
    m_watch->Start();
  }
  ~WatchGuard() { m_watch->Stop(); }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  std::shared_ptr<PeerWatch> m_watch;
};

// The header of `reply`, then its body as it comes; returns whether the
// connection may stay open. The stall limit applies to each write; waiting
// for the body's next piece is not the client's doing and has none, but a
// client that leaves meanwhile ends it.
template <class Conn>
asio::awaitable<bool> writeStream(Conn& conn, StreamReply& reply, bool head_only, unsigned version,
                                  bool keep_alive, Clock::duration stall) {
  error_code ec;
  beast_http::response<beast_http::empty_body> res{std::move(reply.header)};
  res.version(version);
  const bool sized = res.has_content_length();
  const bool chunked = !sized && version >= 11;
  // Without a length or chunks, only the end of the connection ends the body.
  const bool keep = keep_alive && res.keep_alive() && (sized || chunked);
  res.keep_alive(keep);
  if (chunked) res.chunked(true);
  co_await writeMessage(conn, res, true, stall, ec);
  if (ec) co_return false;
  if (head_only || !reply.body) co_return keep;
  std::vector<asio::const_buffer> buffers;
  const WatchGuard watch(std::make_shared<PeerWatch>(conn.socket(), reply.body));
  for (;;) {
    conn.expireNever();
    BodyStream::Next next = co_await reply.body->Read();
    size_t size = 0;
    for (const BodyPiece& piece : next.pieces) size += piece.data.size();
    if (size > 0) {
      // RFC 9112 7.1: chunk-size in hex, CRLF, the data, CRLF.
      char size_line[24];
      buffers.clear();
      if (chunked) {
        const int size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
        buffers.emplace_back(size_line, static_cast<size_t>(size_len));
      }
      for (const BodyPiece& piece : next.pieces) {
        if (!piece.data.empty()) buffers.emplace_back(piece.data.data(), piece.data.size());
      }
      if (chunked) buffers.emplace_back("\r\n", 2);
      conn.expireIn(stall);
      co_await asio::async_write(conn.stream, buffers,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    if (next.state == BodyStream::State::Failed) co_return false;
    if (next.state == BodyStream::State::End) break;
  }
  if (chunked) {
    // The last chunk, with no trailer fields.
    conn.expireIn(stall);
    co_await asio::async_write(conn.stream, asio::buffer("0\r\n\r\n", 5),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return keep && !ec;
}

}  // namespace

template <class Conn>
asio::awaitable<bool> WriteReply(Conn& conn, Reply& reply, bool head_only, unsigned version,
                                 bool keep_alive, Clock::duration stall) {
  error_code ec;
  bool keep = false;
  if (auto* res = std::get_if<StringResponse>(&reply)) {
    res->version(version);
    keep = keep_alive && res->keep_alive();
    res->keep_alive(keep);
    // RFC 9110 8.6: a 304 must not announce a length other than the 200's.
    if (res->result() != beast_http::status::not_modified) res->prepare_payload();
    co_await writeMessage(conn, *res, head_only, stall, ec);
  } else if (auto* file = std::get_if<FileResponse>(&reply)) {
    file->version(version);
    keep = keep_alive && file->keep_alive();
    file->keep_alive(keep);
    co_await writeMessage(conn, *file, head_only, stall, ec);
  } else if (auto* shared = std::get_if<SharedResponse>(&reply)) {
    shared->version(version);
    keep = keep_alive && shared->keep_alive();
    shared->keep_alive(keep);
    shared->prepare_payload();
    co_await writeMessage(conn, *shared, head_only, stall, ec);
  } else if (auto* sent = std::get_if<FileReply>(&reply)) {
    beast_http::response<beast_http::empty_body> head{std::move(sent->header)};
    head.version(version);
    keep = keep_alive && head.keep_alive();
    head.keep_alive(keep);
    co_await writeMessage(conn, head, true, stall, ec);
    if (!head_only && !ec) co_await sendFileParts(conn, *sent, stall, ec);
  } else if (auto* streamed = std::get_if<StreamReply>(&reply)) {
    co_return co_await writeStream(conn, *streamed, head_only, version, keep_alive, stall);
  }
  co_return keep && !ec;
}

template asio::awaitable<bool> WriteReply(Connection&, Reply&, bool, unsigned, bool,
                                          Clock::duration);
template asio::awaitable<bool> WriteReply(TlsConnection&, Reply&, bool, unsigned, bool,
                                          Clock::duration);

}  // namespace kilnyard::http
