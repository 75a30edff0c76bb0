// Announcements of ended builds: which are announced, the signed post to
// NotifyURL, and the mail through the sendmail program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "store/build.h"
#include "store/config.h"
#include "util/result.h"

namespace kilnyard {

// The header that carries a post's signature: "sha256=" and the hex
// HMAC-SHA256 of the body under NotifySecret.
inline constexpr std::string_view k_notify_signature_header = "X-Kilnyard-Signature-256";

// Whether a build that ended as `current` is announced under `notify_on`
// (names from k_notify_on), `previous` being how the branch's build before
// it ended (nullopt: none did). A build make did not finish (cancelled,
// interrupted) counts as a failure, as it does everywhere else.
bool ShouldNotify(const std::vector<std::string>& notify_on, std::optional<BuildStatus> previous,
                  BuildStatus current);

// How the newest build of `build`'s branch that ended and came before it in
// `builds` ended; nullopt when there is none.
std::optional<BuildStatus> PreviousStatus(const BuildList& builds, const Build& build);

// The post announcing `build` to config.NotifyURL in config.NotifyFormat:
// a JSON document {id, branch, commit, status, previous_status, duration
// (seconds), url}, or Slack's {"text": …}; signed when NotifySecret is set.
http::ClientRequest NotifyRequest(const Config& config, const Build& build,
                                  std::optional<BuildStatus> previous, std::string_view page_url);

// The plain-text mail announcing `build` to `to`: To and Subject (neither
// can start another header), the page's URL, and the last 50 lines of the
// output.
std::string NotifyMail(const std::vector<std::string>& to, const Build& build,
                       std::optional<BuildStatus> previous, std::string_view page_url);

// Hand `message` to `sendmail` (run as "sendmail -t -oi", the message on its
// standard input). The program is killed when `kill_fd` becomes readable
// (-1: never). An error when it cannot start or does not succeed.
Status SendMail(const std::string& sendmail, std::string_view message, int kill_fd);

}  // namespace kilnyard
