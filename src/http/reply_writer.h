// The reply writer: a Reply value onto a connection, with the date, the
// keep-alive decision, sendfile(2) for files and chunks for streamed bodies.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/connection.h"
#include "http/message.h"

namespace kilnyard::http {

// Write `reply` on `conn` as an answer to a request of HTTP `version` (the
// header alone when `head_only`); returns whether the connection may stay
// open, which needs `keep_alive` from the request. Each write that the client
// takes no byte of for `stall` ends the connection. Defined for Connection and
// TlsConnection.
template <class Conn>
boost::asio::awaitable<bool> WriteReply(Conn& conn, Reply& reply, bool head_only, unsigned version,
                                        bool keep_alive, Clock::duration stall);

}  // namespace kilnyard::http
