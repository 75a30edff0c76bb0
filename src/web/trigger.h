// The build trigger on "/build" and the token check in front of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// Pass requests whose "token" equals the service's Token, or whose "branch"
// is exactly "main", on to `next`; answer the rest 401 "not authorized to do
// that!".
http::Handler TokenMiddleware(const Service& service, http::Handler next);

// What came of asking for a build; both triggers (the token GET and the
// forge webhook) make their replies from it.
struct Started {
  enum class Outcome {
    // In the log and handed to the scheduler.
    Submitted,
    // No room to prepare it now.
    Busy,
    NotPrepared,
    NotSaved,
    // The scheduler's queue is full.
    Refused,
  } outcome;
  std::string error;
  // The new record's ID, once it is in the log.
  int64_t id = -1;
};

// Prepare a build of `branch` on the service's preparation workers (it
// waits for the clone), append it to the log and save, and hand it to the
// scheduler. Checks nothing about who asks: that is the caller's part.
boost::asio::awaitable<Started> StartBuild(Service& service, std::string branch);

// The error reply for a start that did not get its build submitted; nullopt
// when it did.
std::optional<http::Reply> RefusedStart(const Started& started);

// Prepare a build of the "branch" query parameter (the request waits for the
// clone, on a thread of its own), append it to the log and save, hand it to
// the scheduler (which runs or queues it), and answer 202 with Location "/".
// A full queue, or a server that is stopping, answers 503 with Retry-After
// before anything is cloned.
boost::asio::awaitable<http::Reply> HandleTrigger(Service& service, http::Request req);

// HandleTrigger bound to `service`.
http::Handler TriggerHandler(Service& service);

}  // namespace kilnyard
