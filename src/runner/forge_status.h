// Commit statuses on the forge: the state each moment of a build has on
// each forge, and the request that posts it.
#pragma once

#include <string>
#include <string_view>

#include "http/client.h"
#include "store/build.h"

namespace kilnyard {

// The moments of a build that are posted.
enum class BuildMoment { Queued, Started, Ended };

// Where statuses go: ForgeStatus, ForgeURL, ForgeRepo, ForgeContext and the
// token read from ForgeTokenFile.
struct ForgeTarget {
  std::string forge;
  std::string api;
  std::string repo;
  std::string context;
  std::string token;
};

// The state `forge` knows for `build` at `moment`: pending, running (GitLab;
// the others have only pending), success, failure (GitLab: failed), and for a
// build that make did not finish (cancelled, interrupted, timed out: status
// code -1) error (GitLab: canceled).
std::string_view ForgeState(std::string_view forge, const Build& build, BuildMoment moment);

// The post of `build`'s state at `moment` to `target`, linking `page_url`;
// an error when the target's forge is none we know.
Result<http::ClientRequest> ForgeStatusRequest(const ForgeTarget& target, const Build& build,
                                               BuildMoment moment, std::string_view page_url);

}  // namespace kilnyard
