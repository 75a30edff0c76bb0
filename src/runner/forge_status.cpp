/*
 * Translates a build's state at a given moment into the words and the HTTP request a forge's
 * commit status API expects. ForgeStatusRequest takes the state from ForgeState and the readable
 * text from describe, then picks URL, headers and the field carrying the context by forge. It only
 * builds the request and sends nothing.
 */
#include "runner/forge_status.h"

#include <nlohmann/json.hpp>

#include "util/escape.h"

namespace kilnyard {
namespace {

bool isGitlab(std::string_view forge) { return forge == "gitlab"; }

std::string describe(const Build& build, BuildMoment moment) {
  switch (moment) {
    case BuildMoment::Queued:
      return "build " + std::to_string(build.ID) + " queued";
    case BuildMoment::Started:
      return "build " + std::to_string(build.ID) + " running";
    case BuildMoment::Ended:
      break;
  }
  // Only an ended build gets here; -1 is tested before the general case so that it isn't reported
  // as an exit status.
  if (build.StatusCode == 0) return "build " + std::to_string(build.ID) + " succeeded";
  if (build.StatusCode == -1) return "build " + std::to_string(build.ID) + " did not finish";
  return "build " + std::to_string(build.ID) + " failed (exit status " +
         std::to_string(build.StatusCode) + ")";
}

std::string trimmedBase(std::string_view api) {
  while (api.ends_with('/')) api.remove_suffix(1);
  return std::string(api);
}

}  // namespace

// The view returned points at string literals, so it stays valid after `forge` and `build` are
// gone.
std::string_view ForgeState(std::string_view forge, const Build& build, BuildMoment moment) {
  switch (moment) {
    case BuildMoment::Queued:
      return "pending";
    case BuildMoment::Started:
      return isGitlab(forge) ? "running" : "pending";
    case BuildMoment::Ended:
      break;
  }
  if (build.StatusCode == 0) return "success";
  if (build.StatusCode == -1) return isGitlab(forge) ? "canceled" : "error";
  return isGitlab(forge) ? "failed" : "failure";
}

Result<http::ClientRequest> ForgeStatusRequest(const ForgeTarget& target, const Build& build,
                                               BuildMoment moment, std::string_view page_url) {
  // A missing commit and an empty hash are refused alike, since the URL needs a hash to name.
  const std::string sha = build.Commit ? build.Commit->Hash : std::string();
  if (sha.empty()) return Error{"build " + std::to_string(build.ID) + " has no commit"};
  http::ClientRequest request;
  nlohmann::json body;
  body["state"] = ForgeState(target.forge, build, moment);
  body["target_url"] = page_url;
  body["description"] = describe(build, moment);
  // The repository and the hash become path segments: each is escaped, so
  // that neither can reach another path of the API.
  if (target.forge == "github" || target.forge == "gitea") {
    // With api "host/api/" and repo "o/r" the URL is host/api/repos/o/r/statuses/<hash>: the base
    // loses its trailing slashes, so none is doubled.
    request.url = trimmedBase(target.api) + "/repos/" + PathEscapeSegments(target.repo) +
                  "/statuses/" + QueryEscape(sha);
    body["context"] = target.context;
    request.headers = {
        {"Authorization", (target.forge == "github" ? "Bearer " : "token ") + target.token},
        {"Accept", target.forge == "github" ? "application/vnd.github+json" : "application/json"},
    };
  } else if (isGitlab(target.forge)) {
    // GitLab takes the project's path with its slash encoded, or its number.
    request.url = trimmedBase(target.api) + "/projects/" + QueryEscape(target.repo) + "/statuses/" +
                  QueryEscape(sha);
    body["name"] = target.context;
    request.headers = {{"PRIVATE-TOKEN", target.token}, {"Accept", "application/json"}};
  } else {
    return Error{"unknown forge \"" + target.forge + "\""};
  }
  // Added after the branches, because each assigns the whole header list and would drop an earlier
  // entry.
  request.headers.emplace_back("Content-Type", "application/json");
  // Compact output; invalid UTF-8, say in a configured context, is replaced with U+FFFD, where the
  // default handler would throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

}  // namespace kilnyard
