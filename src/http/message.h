// What handlers see and return: the request with its parsed target, and the
// reply value that the server writes (or abandons).
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kilnyard::http {

namespace beast_http = boost::beast::http;

struct Request {
  beast_http::request<beast_http::string_body> message;
  // The path with %XX decoded, and as it came (escaped).
  std::string path;
  std::string raw_path;
  // The raw query string, without '?'.
  std::string query;
  // What the router's wildcard matched ({id} or {file...}), decoded.
  std::string path_value;
  // Whether the request arrived over TLS.
  bool tls = false;
  // The client's address ("127.0.0.1", "::1"); empty when unknown.
  std::string peer;

  beast_http::verb Method() const { return message.method(); }
  // First value of the query parameter `key`; nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  // The Host header exactly as sent, port included.
  std::string ServerHost() const;
  // "https" over TLS, else "http".
  std::string Scheme() const { return tls ? "https" : "http"; }
};

using StringResponse = beast_http::response<beast_http::string_body>;
using FileResponse = beast_http::response<beast_http::file_body>;

// A request whose handler cannot continue: the connection is closed without a
// reply, and `reason` is logged.
struct Abandon {
  std::string reason;
};

// A file sent with sendfile(2), never read into memory: `header` as given (the
// handler sets Content-Length), then for each part its `prefix` from memory and
// `length` bytes of the file from `offset`, then `trailer`.
struct FileReply {
  struct Part {
    std::string prefix;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  beast_http::response_header<> header;
  // The open file; its deleter closes the descriptor when the last copy goes.
  std::shared_ptr<const int> fd;
  std::vector<Part> parts;
  std::string trailer;
};

// Bytes of a streamed body, sent without a copy; `owner` keeps them alive.
struct BodyPiece {
  std::shared_ptr<const void> owner;
  std::string_view data;
};

// A body made while it is sent, such as a build's output as it grows.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  enum class State {
    More,    // pieces hold the next bytes; ask again
    End,     // pieces hold the last bytes (perhaps none)
    Failed,  // pieces hold the last bytes sent before the reply is cut off
  };
  struct Next {
    State state = State::End;
    std::vector<BodyPiece> pieces;
  };
  // The next part of the body. Runs on the connection's executor, and may
  // wait there (without blocking the thread) until there is something.
  virtual boost::asio::awaitable<Next> Read() = 0;
  // The client went away: a pending Read ends soon, answering Failed, and
  // later ones answer Failed at once. Called on the connection's executor. A
  // body whose Read may wait for long must override it.
  virtual void Cancel() {}
};

// A reply whose body comes from `body`: with chunked transfer coding for
// HTTP/1.1 clients (HTTP/1.0 ones get the bytes and the end of the
// connection), or as it is when `header` gives a Content-Length. A body that
// fails ends the connection without the last chunk, so that the client sees
// the reply cut off.
struct StreamReply {
  beast_http::response_header<> header;
  std::shared_ptr<BodyStream> body;
};

// A body shared by every reply that sends it (a cached page): held by
// reference while it is written, never copied per request.
struct SharedBody {
  using value_type = std::shared_ptr<const std::string>;

  static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const beast_http::header<isRequest, Fields>&, const value_type& body) : m_body(body) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      if (!m_body || m_body->empty()) return boost::none;
      return {{const_buffers_type(m_body->data(), m_body->size()), false}};
    }

   private:
    const value_type& m_body;
  };
};
using SharedResponse = beast_http::response<SharedBody>;

using Reply =
    std::variant<StringResponse, FileResponse, FileReply, StreamReply, SharedResponse, Abandon>;

using Handler = std::function<boost::asio::awaitable<Reply>(Request)>;
using SyncHandler = std::function<Reply(const Request&)>;

// A handler that runs `handler` inline; for handlers that never block.
Handler Sync(SyncHandler handler);

// The status code of `reply`; 0 for Abandon.
unsigned ReplyStatus(const Reply& reply);

// Plain-text error: `message` and a newline, nosniff.
Reply TextError(beast_http::status status, std::string_view message);

// 200 with `body`, content type detected from its first bytes.
Reply Ok(std::string body);

// 202 with Location `location` and a small HTML body linking there with
// `text`.
Reply Accepted(std::string_view location, std::string_view text);

// 405 "method not allowed" with Allow `allow` (such as "GET, HEAD").
Reply MethodNotAllowed(std::string_view allow);

// `status` (a 3xx) with Location SafeLocation(`target`) and a small HTML body
// for GET/HEAD.
Reply Redirect(const Request& req, beast_http::status status, std::string_view target);

}  // namespace kilnyard::http
