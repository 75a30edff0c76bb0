// POST /hooks/push: push webhooks of the common Git forges, authenticated
// with the shared WebhookSecret, each push of a branch starting a build the
// way the token trigger does.
#pragma once

#include <string>
#include <string_view>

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
    // Not JSON, or JSON that is neither a ping nor a push with a ref.
    Malformed,
  } kind;
  // The branch for Build; for Malformed, what is wrong.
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

// POST /hooks/push: 404 while WebhookSecret is empty; 405 for other methods;
// 413 for bodies over 1 MiB; 401 "not authorized to do that!" without valid
// authentication; 400 for a malformed body; 204 for pings, tags and
// deletions; else the build's start as with the token trigger, answered 202
// with Location "/build/{id}".
boost::asio::awaitable<http::Reply> HandlePushHook(Service& service, http::Request req);

// HandlePushHook bound to `service`.
http::Handler PushHookHandler(Service& service);

}  // namespace kilnyard
