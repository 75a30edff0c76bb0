// The build trigger on "/build" and the token check in front of it.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// Pass requests whose "token" equals the service's Token, or whose "branch"
// is exactly "main" with no "commit", on to `next`; answer the rest 401 "not
// authorized to do that!".
http::Handler TokenMiddleware(const Service& service, http::Handler next);

// The error reply for a start that did not get its build submitted; nullopt
// when it did. Both triggers (the token GET and the push hook) answer with it.
std::optional<http::Reply> RefusedStart(const Builds::Started& started);

// Before anything is cloned: nullopt when at least MinFreeDisk bytes are free
// in DataDir (after a janitor run at once when they were not), else 507 "not
// enough free disk space" (503 when no worker is free to look). Every start
// of a build from a request (trigger, rebuild, push hook) asks it first.
boost::asio::awaitable<std::optional<http::Reply>> RefusedForSpace(Service& service);

// Start a build of the "branch" query parameter (the request waits for the
// clone, on a thread of its own; the scheduler runs or queues the build) and
// answer 202 with Location "/". Without the token (main only) the build is
// an anonymous one: it may join a waiting build of the same commit (202
// with Location of that build) and wait in half the queue only. A full
// queue, or a server that is stopping, answers 503 with Retry-After before
// anything is cloned. With a "commit" (40 lowercase hex digits; the token
// required) that commit is built if the branch reaches it, answered 202
// with Location "/build/{id}", else 400 "commit not on branch". Short of
// disk, RefusedForSpace's reply.
boost::asio::awaitable<http::Reply> HandleTrigger(Service& service, http::Request req);

// HandleTrigger bound to `service`.
http::Handler TriggerHandler(Service& service);

}  // namespace kilnyard
