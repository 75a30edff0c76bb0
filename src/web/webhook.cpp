/*
 * Receives push webhooks from Git forges and turns them into builds. HandlePushHook checks the
 * configured secret, the method and the body size, then has HookAuthenticated check the sender
 * before ParsePushEvent reads the body. A push that asks for a build claims its delivery ID in
 * Deliveries, so that a repeated delivery starts nothing; if the start is then refused, the ID is
 * given back and a later delivery can succeed. PushHookHandler makes one Deliveries, shared by the
 * requests of that handler and guarded by a mutex.
 */
#include "web/webhook.h"

#include <nlohmann/json.hpp>

#include "http/url.h"
#include "util/digest.h"
#include "util/escape.h"
#include "util/log.h"
#include "util/text.h"
#include "web/trigger.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;
using http::Reply;
using http::Request;

// 1,048,576 bytes; a body of exactly this size still passes.
constexpr size_t k_max_body = size_t{1024} * 1024;

// The event header each forge sends; the first one present names the event.
constexpr std::string_view k_event_headers[] = {
    "X-GitHub-Event", "X-Gitea-Event", "X-Forgejo-Event", "X-Gogs-Event", "X-Gitlab-Event"};

// Events whose bodies are pushes with a ref (GitLab names them in words;
// its system hooks carry pushes too).
constexpr std::string_view k_push_events[] = {"push", "Push Hook", "Tag Push Hook", "System Hook"};

// The media type of a Content-Type value, without parameters or blanks.
std::string_view mediaType(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value. "application/json ;
  // charset=utf-8" becomes "application/json". The result is a view into the argument and lives no
  // longer than its text.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return type;
}

// Beast compares field names without regard to case. The view points into `req`, so it must not
// outlive the request. A header that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> header(const Request& req, std::string_view name) {
  auto it = req.message.find(name);
  if (it == req.message.end()) return std::nullopt;
  return it->value();
}

// The order of k_event_headers decides, not the order in the request. With none present the result
// is "", which ParsePushEvent takes as a possible push and judges by its body.
std::string eventOf(const Request& req) {
  for (std::string_view name : k_event_headers) {
    if (auto value = header(req, name)) return std::string(*value);
  }
  return {};
}

// Forges send an all-zero "after" when a branch is deleted. The length is not fixed, so 40 and 64
// digits both work; the empty string is ruled out first because the search alone would accept it.
bool isZeroSha(std::string_view sha) {
  return !sha.empty() && sha.find_first_not_of('0') == std::string_view::npos;
}

// The message of the push's head commit: "head_commit" where the forge
// sends it, else the last of "commits" (oldest first in every forge's
// body); "" when neither is there.
std::string_view headMessage(const nlohmann::json& doc) {
  // The returned view points into `doc`, since get_ref refers to the stored string. Fetching a
  // std::string by value would leave the view on a dead temporary.
  auto messageOf = [](const nlohmann::json& commit) -> std::string_view {
    if (!commit.is_object()) return {};
    const auto message = commit.find("message");
    if (message == commit.end() || !message->is_string()) return {};
    return message->get_ref<const std::string&>();
  };
  // A null or missing "head_commit" falls through to "commits". An object without a message does
  // not: it gives "" at once.
  if (const auto head = doc.find("head_commit"); head != doc.end() && head->is_object()) {
    return messageOf(*head);
  }
  const auto commits = doc.find("commits");
  if (commits == doc.end() || !commits->is_array() || commits->empty()) return {};
  return messageOf(commits->back());
}

// The marker may stand anywhere in the message, but case counts: "[Skip CI]" does not skip.
bool asksToSkip(std::string_view message) {
  return message.find("[skip ci]") != std::string_view::npos ||
         message.find("[ci skip]") != std::string_view::npos;
}

PushEvent malformed(std::string detail) { return {PushEvent::Kind::Malformed, std::move(detail)}; }

Reply status(beast_http::status code) {
  http::StringResponse res{code, 11};
  return res;
}

// Delivery IDs are UUIDs or hex digests; anything longer is not kept.
constexpr size_t k_max_delivery_id = 128;

constexpr std::string_view k_delivery_headers[] = {"X-GitHub-Delivery", "X-Gitea-Delivery",
                                                   "X-Gitlab-Event-UUID"};

}  // namespace

// Returns true when the caller may go on with this ID. m_seen maps an ID to the time of its claim,
// and m_order lists the claims oldest first, so pruning only has to look at the front. Room is
// made before the insert: with a capacity of 3 and 3 entries, the oldest goes.
bool Deliveries::Claim(const std::string& id, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  // Drop what expired, and the oldest beyond the cap.
  while (!m_order.empty() &&
         (m_order.front().first + m_keep <= now || m_order.size() >= m_capacity)) {
    // An ID that was forgotten and claimed again has two entries in m_order. Claimed at 10,
    // forgotten and claimed at 20, it has time 20 in m_seen, so dropping the entry of 10 must
    // leave the newer claim alone.
    auto it = m_seen.find(m_order.front().second);
    if (it != m_seen.end() && it->second == m_order.front().first) m_seen.erase(it);
    m_order.pop_front();
  }
  // With no capacity the loop above has emptied the list, nothing is remembered and each claim
  // succeeds.
  if (m_capacity == 0) return true;
  // try_emplace leaves an existing entry as it is, so a repeated delivery does not extend the time
  // its ID is kept.
  if (!m_seen.try_emplace(id, now).second) return false;
  m_order.emplace_back(now, id);
  return true;
}

void Deliveries::Forget(const std::string& id) {
  std::lock_guard lock(m_mutex);
  // The entry in m_order stays behind until Claim prunes it; the comparison of times there keeps
  // it from removing a later claim.
  m_seen.erase(id);
}

std::string DeliveryId(const http::Request& req) {
  for (std::string_view name : k_delivery_headers) {
    if (auto value = header(req, name); value && !value->empty()) {
      // An overlong ID ends the search with "", which HandlePushHook treats as no ID: the push is
      // handled without a check for repeats.
      if (value->size() > k_max_delivery_id) return {};
      // The header name is part of the key, so equal values under different headers stay apart:
      // "X-GitHub-Delivery:abc" is not "X-Gitea-Delivery:abc".
      return std::string(name) + ":" + std::string(*value);
    }
  }
  return {};
}

// Sorts a delivery by event name, then unwraps a form, then reads the JSON. The meaning of
// `detail` depends on the kind: an error text for Malformed, the branch for Skip and Build, empty
// for Ignore.
PushEvent ParsePushEvent(std::string_view event, std::string_view content_type,
                         std::string_view body) {
  if (EqualFold(event, "ping")) return {PushEvent::Kind::Ignore, ""};
  bool push_event = event.empty();
  for (std::string_view name : k_push_events) push_event = push_event || EqualFold(event, name);
  if (!push_event) return malformed("not a push event: " + std::string(event));
  std::string payload;
  if (EqualFold(mediaType(content_type), "application/x-www-form-urlencoded")) {
    std::optional<std::string> field = http::QueryValue(body, "payload");
    if (!field) return malformed("form without a payload field");
    payload = std::move(*field);
    // `body` now views `payload`, which is declared outside this block so that it still exists
    // when the parser reads it.
    body = payload;
  }

  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
  // the next line.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return malformed("body is not JSON");
  if (!doc.is_object()) return malformed("body is not a JSON object");
  const auto ref = doc.find("ref");
  if (ref == doc.end() || !ref->is_string()) {
    // A ping without the event header still has the hook's description.
    if (doc.contains("zen") && doc.contains("hook_id")) return {PushEvent::Kind::Ignore, ""};
    return malformed("no ref in the push");
  }
  const std::string& name = ref->get_ref<const std::string&>();
  constexpr std::string_view k_heads = "refs/heads/";
  // Tags end here: "refs/tags/v1" is ignored, while "refs/heads/feat/x" goes on and yields the
  // branch "feat/x".
  if (!std::string_view(name).starts_with(k_heads)) return {PushEvent::Kind::Ignore, ""};
  const auto deleted = doc.find("deleted");
  // The type is tested first because get<bool>() throws on a value that is not a boolean. Either
  // this flag or an all-zero "after" is enough to mark a deletion, which leaves no branch to
  // build.
  if (deleted != doc.end() && deleted->is_boolean() && deleted->get<bool>()) {
    return {PushEvent::Kind::Ignore, ""};
  }
  const auto after = doc.find("after");
  if (after != doc.end() && after->is_string() && isZeroSha(after->get_ref<const std::string&>())) {
    return {PushEvent::Kind::Ignore, ""};
  }
  std::string branch = name.substr(k_heads.size());
  if (branch.empty()) return malformed("empty branch name in the ref");
  if (asksToSkip(headMessage(doc))) return {PushEvent::Kind::Skip, std::move(branch)};
  return {PushEvent::Kind::Build, std::move(branch)};
}

// One matching header is enough, and without any of the three the answer is false. The signatures
// are computed over the raw body, so it must be passed as received, before a form is decoded.
// `secret` must not be empty; HandlePushHook sees to that.
bool HookAuthenticated(const Request& req, std::string_view secret) {
  const std::string& body = req.message.body();
  bool valid = false;
  if (auto signature = header(req, "X-Hub-Signature-256")) {
    constexpr std::string_view k_prefix = "sha256=";
    valid |= signature->starts_with(k_prefix) &&
             HmacSha256HexMatches(secret, body, signature->substr(k_prefix.size()));
  }
  if (auto signature = header(req, "X-Gitea-Signature")) {
    valid |= HmacSha256HexMatches(secret, body, *signature);
  }
  // This header carries the secret itself, not a signature of the body.
  if (auto token = header(req, "X-Gitlab-Token")) valid |= SecretsEqual(*token, secret);
  return valid;
}

// The shared_ptr is held by value, so the coroutine keeps the delivery record alive while it is
// suspended.
boost::asio::awaitable<Reply> HandlePushHook(Service& service,
                                             std::shared_ptr<Deliveries> deliveries, Request req) {
  const std::string& secret = service.config.WebhookSecret;
  // An empty secret means that the hook is off. This must come before HookAuthenticated, which
  // would otherwise compare against an empty key.
  if (secret.empty()) {
    co_return http::TextError(beast_http::status::not_found, "404 page not found");
  }
  if (req.Method() != beast_http::verb::post) co_return http::MethodNotAllowed("POST");
  // The server caps bodies at this size too; the hook holds to it whatever
  // that cap becomes.
  if (req.message.body().size() > k_max_body) {
    co_return http::TextError(beast_http::status::payload_too_large, "request body too large");
  }
  // Checked before parsing, so that the detailed "bad hook body" replies go only to senders who
  // know the secret.
  if (!HookAuthenticated(req, secret)) {
    co_return http::TextError(beast_http::status::unauthorized, "not authorized to do that!");
  }
  const PushEvent push =
      ParsePushEvent(eventOf(req), header(req, "Content-Type").value_or(""), req.message.body());
  switch (push.kind) {
    case PushEvent::Kind::Malformed:
      co_return http::TextError(beast_http::status::bad_request, "bad hook body: " + push.detail);
    case PushEvent::Kind::Ignore:
      // A 204 is a success, so the forge does not record an ignored event as a failed delivery.
      co_return status(beast_http::status::no_content);
    case PushEvent::Kind::Skip:
      LogInfo("push hook for branch " + LogEscape(push.detail) + " skipped: the commit asks so");
      co_return status(beast_http::status::no_content);
    case PushEvent::Kind::Build:
      break;
  }
  const std::string delivery = DeliveryId(req);
  // Claimed after parsing, so ignored events take up no room, and before the first co_await, so a
  // repeat that arrives while this one is still being prepared is caught too.
  if (!delivery.empty() && !deliveries->Claim(delivery, Deliveries::Clock::now())) {
    co_return http::TextError(beast_http::status::ok, "already delivered");
  }
  LogInfo("push hook for branch " + LogEscape(push.detail));
  if (auto refused = co_await RefusedForSpace(service)) {
    // Without this, a later delivery with the same ID would be answered "already delivered" though
    // no build was started.
    if (!delivery.empty()) deliveries->Forget(delivery);
    co_return std::move(*refused);
  }
  // Only the branch name is passed on, not the commit named in the push. The requester is Trusted
  // because HookAuthenticated has accepted the request.
  const Builds::Started started = co_await service.builds.Start(push.detail, Requester::Trusted);
  if (auto refused = RefusedStart(started)) {
    if (!delivery.empty()) deliveries->Forget(delivery);
    co_return std::move(*refused);
  }
  co_return http::Accepted("/build/" + std::to_string(started.id), "Accepted");
}

http::Handler PushHookHandler(Service& service) {
  // Made once for the handler, outside the lambda; made inside, each request would start with an
  // empty record and no repeat would be noticed. It lives in memory, so a restart forgets the IDs.
  auto deliveries = std::make_shared<Deliveries>();
  return [&service, deliveries](Request req) {
    return HandlePushHook(service, deliveries, std::move(req));
  };
}

}  // namespace kilnyard
