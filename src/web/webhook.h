// POST /hooks/push: push webhooks of the common Git forges, authenticated
// with the shared WebhookSecret, each push of a branch starting a build the
// way the token trigger does.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// What a verified hook body asks for.
struct PushEvent {
  enum class Kind {
    // A push to refs/heads/<branch>: build it.
    Build,
    // A ping, a tag push, a branch deletion: nothing to build.
    Ignore,
    // A push whose head commit's message says "[skip ci]" or "[ci skip]".
    Skip,
    // Not JSON, or JSON that is neither a ping nor a push with a ref.
    Malformed,
  } kind;
  // The branch for Build and Skip; for Malformed, what is wrong.
  std::string detail;
};

// Read a hook request's body: `content_type` picks raw JSON or a form with a
// "payload" field; `event` is the forge's event header ("" when none came).
PushEvent ParsePushEvent(std::string_view event, std::string_view content_type,
                         std::string_view body);

// Whether `req` carries a valid X-Hub-Signature-256 ("sha256=" and the hex
// HMAC-SHA256 of the body), X-Gitea-Signature (the hex HMAC alone) or
// X-Gitlab-Token (the secret itself) for `secret`; every comparison takes
// constant time.
bool HookAuthenticated(const http::Request& req, std::string_view secret);

// The delivery IDs of hooks that started builds, each remembered for
// `keep`, at most `capacity` of them (the oldest forgotten first), so that a
// forge that delivers again starts no second build.
class Deliveries {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deliveries(size_t capacity = 10000, Clock::duration keep = std::chrono::hours(1))
      : m_capacity(capacity), m_keep(keep) {}

  // Whether `id` is new at `now`; it is remembered from then on.
  bool Claim(const std::string& id, Clock::time_point now);
  // Forget `id`: its delivery started nothing, and a retry may.
  void Forget(const std::string& id);

 private:
  const size_t m_capacity;
  const Clock::duration m_keep;
  std::mutex m_mutex;
  // When each remembered ID came, and the same in the order they came
  // (entries of forgotten or renewed IDs stay there until they expire).
  std::unordered_map<std::string, Clock::time_point> m_seen;
  std::deque<std::pair<Clock::time_point, std::string>> m_order;
};

// The delivery ID a forge put on `req` (X-GitHub-Delivery, X-Gitea-Delivery,
// X-Gitlab-Event-UUID), prefixed by its header's name; "" when there is none
// or it is too long to be one.
std::string DeliveryId(const http::Request& req);

// POST /hooks/push: 404 while WebhookSecret is empty; 405 for other methods;
// 413 for bodies over 1 MiB; 401 "not authorized to do that!" without valid
// authentication; 400 for a malformed body; 204 for pings, tags and
// deletions, and for pushes whose head commit asks to skip the build;
// 200 "already delivered" for a delivery ID in `deliveries`;
// else the build's start as with the token trigger, answered 202 with
// Location "/build/{id}".
boost::asio::awaitable<http::Reply> HandlePushHook(Service& service,
                                                   std::shared_ptr<Deliveries> deliveries,
                                                   http::Request req);

// HandlePushHook bound to `service` and a Deliveries of its own.
http::Handler PushHookHandler(Service& service);

}  // namespace kilnyard
