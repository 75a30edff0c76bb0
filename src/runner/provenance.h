// What the end of a build leaves beside its artifacts so that anyone can
// check where they came from: the signature of SHA256SUMS and an in-toto
// statement of the build's provenance (SLSA v1), signed too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/checksums.h"
#include "store/build.h"
#include "store/config.h"
#include "util/result.h"
#include "util/sshsig.h"
#include "util/time.h"

namespace kilnyard {

// The namespaces of the two signatures: a signature made for one is never
// taken for the other.
inline constexpr std::string_view k_artifacts_namespace = "kilnyard-artifacts";
inline constexpr std::string_view k_provenance_namespace = "kilnyard-provenance";
// What provenance.json states as its build type.
inline constexpr std::string_view k_build_type = "https://kilnyard.dev/build/v1";

// What signing and describing builds needs, made once at start-up.
struct BuildSigning {
  // Absent: nothing is signed, the provenance is still written.
  std::optional<SshKey> key;
  // The signer's name in allowed_signers lines.
  std::string identity;
  // The server's own URL (scheme, host, port), which builds' pages hang off.
  std::string server_url;
  // The program's version.
  std::string version;
};

// The signing settings of `config`: SigningKey loaded and checked (an error
// names the setting), SigningIdentity or else RepoName, the URL from Addr and
// TLSCert (the host's name when Addr names no host).
Result<BuildSigning> LoadBuildSigning(const Config& config, std::string version);

// The allowed_signers line of the server's key for both namespaces.
std::string SigningKeyLine(const BuildSigning& signing);

// The in-toto statement of `build` (which ended at `finished_on`) whose
// subjects are `artifacts`, as JSON text.
std::string ProvenanceJson(const Config& config, const BuildSigning& signing, const Build& build,
                           const std::vector<ArtifactDigest>& artifacts, TimePoint finished_on);

// At the end of `build`: when `succeeded`, sign its SHA256SUMS; in every
// case write provenance.json into its artifact directory (made for a failed
// build) and sign it. Signatures only with a key.
Status WriteBuildAttestations(const Config& config, const BuildSigning& signing, const Build& build,
                              bool succeeded);

}  // namespace kilnyard
