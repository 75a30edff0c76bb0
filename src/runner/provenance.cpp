/*
 * Records what a finished build produced and signs it when a key is configured. LoadBuildSigning
 * turns the configuration into a BuildSigning, which the other functions only read.
 * WriteBuildAttestations drives the end of a build: it digests the artifacts, signs the checksums
 * file, has ProvenanceJson compose the statement, writes that and signs it last. Without a key the
 * same path runs and leaves out the signatures. The first failing step ends the call, and files
 * written before it stay in place.
 */
#include "runner/provenance.h"

#include <nlohmann/json.hpp>

#include "runner/build.h"
#include "runner/repo.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

// Sign the file `dir`/`name` into `name`.sig.
Status signFile(const SshKey& key, std::string_view ns, const std::string& dir,
                const std::string& name) {
  // The signature covers the bytes read back from disk, so the file must have its final content
  // before this is called; a later change to it would no longer match the .sig.
  auto text = ReadFile(JoinPath(dir, name));
  if (!text) return Error{text.error()};
  auto sig = SshSign(key, ns, *text);
  if (!sig) return Error{sig.error()};
  return WriteFile(JoinPath(dir, name + ".sig"), *sig, 0666);
}

}  // namespace

Result<BuildSigning> LoadBuildSigning(const Config& config, std::string version) {
  BuildSigning signing;
  signing.identity = config.SigningIdentity.empty() ? config.RepoName : config.SigningIdentity;
  signing.server_url = ServerURL(config);
  signing.version = std::move(version);
  if (!config.SigningKey.empty()) {
    auto key = LoadOpenSshPrivateKey(config.SigningKey);
    if (!key) return Error{"SigningKey " + key.error()};
    signing.key = std::move(*key);
    // The identity becomes one field of an allowed_signers line, where blanks end a field and
    // commas separate names. The RepoName fallback is checked too: with a key and no
    // SigningIdentity, a RepoName of "my repo" is refused, while without a key it passes.
    if (signing.identity.find_first_of(" \t\n\r\",") != std::string::npos) {
      return Error{"SigningIdentity \"" + signing.identity +
                   "\" must not hold blanks, commas or quotes"};
    }
  }
  return signing;
}

std::string SigningKeyLine(const BuildSigning& signing) {
  if (!signing.key) return "";
  return AllowedSignersLine(
      signing.identity,
      std::string(k_artifacts_namespace) + "," + std::string(k_provenance_namespace),
      signing.key->public_blob);
}

std::string ProvenanceJson(const Config& config, const BuildSigning& signing, const Build& build,
                           const std::vector<ArtifactDigest>& artifacts, TimePoint finished_on) {
  using Json = nlohmann::ordered_json;
  // An explicit array, so that a build without artifacts gets "subject": [] and not null.
  Json subjects = Json::array();
  for (const ArtifactDigest& artifact : artifacts) {
    subjects.push_back({{"name", artifact.path}, {"digest", {{"sha256", artifact.sha256}}}});
  }
  const std::string repository = RedactLocator(config.RepoLocator);
  Json dependency = {{"uri", repository}};
  if (build.Commit) dependency["digest"] = {{"gitCommit", build.Commit->Hash}};
  Json run_metadata = {{"invocationId", signing.server_url + "/build/" + std::to_string(build.ID)}};
  if (build.StartedAt) run_metadata["startedOn"] = FormatRFC3339(*build.StartedAt);
  run_metadata["finishedOn"] = FormatRFC3339(finished_on);

  // Brace pairs that start with a string become object members, in the order written here;
  // Json::array keeps the single dependency a list of one.
  const Json statement = {
      {"_type", "https://in-toto.io/Statement/v1"},
      {"subject", std::move(subjects)},
      {"predicateType", "https://slsa.dev/provenance/v1"},
      {"predicate",
       {{"buildDefinition",
         {{"buildType", k_build_type},
          {"externalParameters",
           {{"repository", repository},
            {"ref", "refs/heads/" + build.Branch},
            {"target", k_artifacts_name}}},
          {"internalParameters", {{"runner", config.Runner}, {"sandbox", config.Sandbox}}},
          {"resolvedDependencies", Json::array({std::move(dependency)})}}},
        {"runDetails",
         {{"builder", {{"id", signing.server_url}, {"version", {{"kilnyard", signing.version}}}}},
          {"metadata", std::move(run_metadata)}}}}},
  };
  // Names that are no UTF-8 (a branch, an artifact) are written with
  // U+FFFD rather than failing the whole statement.
  return statement.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Status WriteBuildAttestations(const Config& config, const BuildSigning& signing, const Build& build,
                              bool succeeded) {
  const std::string& dir = build.ArtifactPath;
  if (dir.empty()) return Error{"build " + std::to_string(build.ID) + " has no artifact path"};
  std::vector<ArtifactDigest> artifacts;
  if (succeeded) {
    if (!Exists(dir)) return Ok();  // make left no artifacts: nothing to describe
    auto digested = DigestArtifacts(dir);
    if (!digested) return Error{digested.error()};
    artifacts = std::move(*digested);
    if (signing.key && Exists(JoinPath(dir, k_checksums_name))) {
      if (Status signed_ = signFile(*signing.key, k_artifacts_namespace, dir, k_checksums_name);
          !signed_) {
        return signed_;
      }
    }
  } else {
    // The directory of a failed build holds only what describes it; one that
    // holds artifacts belongs to an earlier build of the same commit.
    if (Exists(JoinPath(dir, k_checksums_name))) {
      // Returning before the write below keeps the earlier build's provenance from being replaced.
      return Error{dir + " holds another build's artifacts: no provenance written"};
    }
    if (Status made = MakeDirs(dir, 0777); !made) return made;
  }
  // A failed build arrives here with `artifacts` still empty. The finishing time is taken now,
  // after any digesting and checksum signing.
  const std::string text = ProvenanceJson(config, signing, build, artifacts, Now());
  if (Status written = WriteFile(JoinPath(dir, k_provenance_name), text, 0666); !written) {
    return written;
  }
  if (!signing.key) return Ok();
  return signFile(*signing.key, k_provenance_namespace, dir, k_provenance_name);
}

}  // namespace kilnyard
