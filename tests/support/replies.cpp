/*
 * Turns a handler's reply into the status, headers and body a client would get, without a socket.
 * Each kind of reply has its own branch: in-memory bodies are copied, file parts are read from
 * their descriptor, and streams are run to their end on a private event loop. Since the reply is
 * const, headers are completed on copies.
 */
#include "support/replies.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>

namespace kilnyard::testing {
namespace {

// Lower-cases names so lookups needn't care about case. A repeated header keeps its first value,
// because emplace doesn't overwrite.
template <class Header>
void copyHeaders(const Header& header, SentReply& out) {
  out.status = static_cast<int>(header.result_int());
  for (const auto& f : header) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(name, std::string(f.value()));
  }
}

// pread leaves the descriptor's own position alone, so ranges can be read in any order. When the
// file ends early or a read fails, the result is shorter than asked.
std::string readRange(int fd, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

boost::asio::awaitable<std::string> readAll(http::BodyStream* body) {
  std::string out;
  for (;;) {
    http::BodyStream::Next next = co_await body->Read();
    // Appended before the state is looked at, so pieces that arrive with the final state are kept.
    for (const auto& piece : next.pieces) out.append(piece.data);
    if (next.state != http::BodyStream::State::More) break;
  }
  co_return out;
}

// The whole body of a stream that ends without outside help (a finished
// build's output, not a running one's).
std::string drain(http::BodyStream& body) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, readAll(&body), boost::asio::use_future);
  // Returns when the coroutine has finished, so the future is ready below. An exception from the
  // body comes out of get().
  io.run();
  return future.get();
}

}  // namespace

SentReply Materialize(const http::Reply& reply) {
  SentReply out;
  if (const auto* res = std::get_if<http::StringResponse>(&reply)) {
    // The server sets Content-Length from the body, except on a 304.
    http::StringResponse prepared = *res;
    if (prepared.result() != http::beast_http::status::not_modified) prepared.prepare_payload();
    copyHeaders(prepared, out);
    out.body = prepared.body();
  } else if (const auto* shared = std::get_if<http::SharedResponse>(&reply)) {
    http::SharedResponse prepared = *shared;
    prepared.prepare_payload();
    copyHeaders(prepared, out);
    if (shared->body()) out.body = *shared->body();
  } else if (const auto* file = std::get_if<http::FileReply>(&reply)) {
    copyHeaders(file->header, out);
    // Each part adds its prefix and then its bytes from the file. The trailer follows once, after
    // the last part.
    for (const auto& part : file->parts) {
      out.body += part.prefix;
      out.body += readRange(*file->fd, part.offset, part.length);
    }
    out.body += file->trailer;
  } else if (const auto* streamed = std::get_if<http::StreamReply>(&reply)) {
    copyHeaders(streamed->header, out);
    if (streamed->body) out.body = drain(*streamed->body);
  } else if (std::holds_alternative<http::Abandon>(reply)) {
    // Status stays 0 and the body empty, since nothing would be sent.
    out.abandoned = true;
  }
  return out;
}

}  // namespace kilnyard::testing
