// Push webhook bodies, JSON and form-encoded, and their authentication: the
// form carries the same event as the JSON in it; a build names a branch; a
// signature computed here over the body is accepted in every header form and
// case, and one over any other body, or none at all, is refused.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz_input.h"
#include "http/message.h"
#include "util/digest.h"
#include "util/escape.h"
#include "web/webhook.h"

using namespace kilnyard;

namespace {

http::Request signedRequest(std::string body, std::string_view header, std::string value) {
  http::Request req;
  req.message.method(boost::beast::http::verb::post);
  req.message.target("/hooks/push");
  if (!header.empty()) req.message.set(header, value);
  req.message.body() = std::move(body);
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view event = in.Field('\n');
  const std::string_view content_type = in.Field('\n');
  const std::string_view secret = in.Field('\n');
  const std::string body(in.Rest());

  const PushEvent parsed = ParsePushEvent(event, content_type, body);
  if (parsed.kind != PushEvent::Kind::Ignore) FUZZ_CHECK(!parsed.detail.empty());

  // The same body as the payload field of a form reads the same.
  const PushEvent json = ParsePushEvent(event, "application/json", body);
  const PushEvent form = ParsePushEvent(event, "application/x-www-form-urlencoded; charset=utf-8",
                                        "payload=" + QueryEscape(body));
  FUZZ_CHECK(json.kind == form.kind);
  if (json.kind == PushEvent::Kind::Build) FUZZ_CHECK(json.detail == form.detail);

  std::string hex = HexEncode(HmacSha256(secret, body));
  if (flags & 1) {
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  FUZZ_CHECK(
      HookAuthenticated(signedRequest(body, "X-Hub-Signature-256", "sha256=" + hex), secret));
  FUZZ_CHECK(HookAuthenticated(signedRequest(body, "X-Gitea-Signature", hex), secret));
  // A header value loses its surrounding blanks, so only such a secret can
  // come back whole.
  const bool trimmed_secret =
      secret.find_first_of(" \t") != 0 && secret.find_last_of(" \t") + 1 != secret.size();
  if (trimmed_secret) {
    FUZZ_CHECK(
        HookAuthenticated(signedRequest(body, "X-Gitlab-Token", std::string(secret)), secret));
  }

  // Signed for another body, or not signed.
  const std::string other = body + static_cast<char>(flags);
  FUZZ_CHECK(
      !HookAuthenticated(signedRequest(other, "X-Hub-Signature-256", "sha256=" + hex), secret));
  FUZZ_CHECK(!HookAuthenticated(signedRequest(other, "X-Gitea-Signature", hex), secret));
  FUZZ_CHECK(!HookAuthenticated(signedRequest(body, "", ""), secret));
  FUZZ_CHECK(!HookAuthenticated(signedRequest(body, "X-Gitea-Signature", hex.substr(1)), secret));
  return 0;
}
