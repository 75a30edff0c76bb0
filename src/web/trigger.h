// The build trigger on "/build" and the token check in front of it.
#pragma once

#include <string_view>

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// Whether `a` and `b` hold the same bytes, in time that depends only on their
// lengths.
bool TokensEqual(std::string_view a, std::string_view b);

// Pass requests whose "token" equals the service's Token, or whose "branch"
// is exactly "main", on to `next`; answer the rest 401 "not authorized to do
// that!".
http::Handler TokenMiddleware(const Service& service, http::Handler next);

// Prepare a build of the "branch" query parameter (the request waits for the
// clone, on a thread of its own), append it to the log and save, hand it to
// the scheduler (which runs or queues it), and answer 202 with Location "/".
// A full queue, or a server that is stopping, answers 503 with Retry-After
// before anything is cloned.
boost::asio::awaitable<http::Reply> HandleTrigger(Service& service, http::Request req);

// HandleTrigger bound to `service`.
http::Handler TriggerHandler(Service& service);

}  // namespace kilnyard
