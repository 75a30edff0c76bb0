// Outbound HTTP(S) requests: one request per connection, the whole exchange
// within a deadline, the reply read up to a bound. HTTPS verifies the peer
// against the system's CA store and the URL's host name.
#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kilnyard::http {

// The parts of an http:// or https:// URL that a request needs.
struct ClientUrl {
  bool tls = false;
  // Without brackets for an IPv6 address.
  std::string host;
  std::string port;
  // Path and query; "/" when the URL has none.
  std::string target;
};

// Split `url`; errors for other schemes, a missing host, user information
// (never sent, so refused rather than dropped) and a port that is no number.
Result<ClientUrl> ParseClientUrl(std::string_view url);

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  // Sent as given, after Host and User-Agent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientReply {
  int status = 0;
  // At most the client's bound of it.
  std::string body;
};

class Client {
 public:
  // Bytes of a reply's body kept; the rest is not read.
  static constexpr size_t k_reply_limit = size_t{64} * 1024;

  // Loads the system's CA store for HTTPS.
  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Send `request` and read its reply, all within `deadline`, on the calling
  // thread. An HTTP reply of any status is a ClientReply; the error says what
  // kept the exchange from ending in one (the URL, name resolution, the
  // connection, TLS, the deadline, an unreadable reply, Abort). Not for two
  // threads at once.
  Result<ClientReply> Send(const ClientRequest& request, std::chrono::milliseconds deadline);

  // From any thread: the request in flight, and every later one, fails at
  // once.
  void Abort();

 private:
  boost::asio::io_context m_ioc;
  boost::asio::ssl::context m_tls;
  std::atomic<bool> m_aborted{false};
  // Closes the connection of the request in flight; only touched on the
  // thread in Send.
  std::function<void()> m_close;
};

}  // namespace kilnyard::http
