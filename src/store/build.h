// The build and commit records. Plain structs; the few operations the design
// names as operations of a record are members, everything else is free.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/fields.h"
#include "util/time.h"

namespace kilnyard {

struct Commit {
  std::string Hash;
  TimePoint Time{};
  std::string Message;
  std::string Author;
  // Never filled; kept so that the database round-trips.
  std::optional<std::vector<std::string>> Tags;
};

// The fields of a commit, in the order of every encoding (db.json, the API,
// templates).
inline constexpr std::tuple k_commit_fields{
    FieldOf<&Commit::Hash>{"Hash"},       FieldOf<&Commit::Time>{"Time"},
    FieldOf<&Commit::Message>{"Message"}, FieldOf<&Commit::Author>{"Author"},
    FieldOf<&Commit::Tags>{"Tags"},
};
constexpr const auto& FieldsOf(const Commit*) { return k_commit_fields; }

struct Build {
  int64_t ID = 0;
  std::optional<kilnyard::Commit> Commit;
  std::string Branch;
  TimePoint CreatedAt{};
  int64_t StatusCode = 0;
  std::string Stdout;
  std::string BuildPath;
  std::string ArtifactPath;
  std::string Slug;
  std::optional<TimePoint> CommitTime;
  std::optional<TimePoint> StartedAt;
  std::optional<TimePoint> StoppedAt;
  std::optional<Nanos> Duration;
  // How the last post of the build's state to the forge went ("success
  // posted", "failed: …"); absent when none was made.
  std::optional<std::string> ForgeStatusPosted;
  // The build this one repeats at the same commit: a rebuild, or a
  // reproduction whose artifacts are compared with the original's.
  std::optional<int64_t> RebuildOf;
  std::optional<int64_t> ReproductionOf;
  // For a reproduction that succeeded: whether every artifact's digest
  // matched the original's, and the files that differ or exist on one side
  // only.
  std::optional<bool> Reproducible;
  std::optional<std::vector<std::string>> Differs;
  // Pinned by the team: the janitor keeps its artifacts whatever the limits.
  std::optional<bool> Kept;
  // Set when the janitor removed its artifact directory; the record stays.
  std::optional<bool> ArtifactsExpired;

  // 2 while running (no StoppedAt), else 0 for success and 1 for failure.
  int GetStatusCode() const;
  // First 8 characters of the commit hash.
  std::string ShortSHA() const;
};

// The fields of a build, in the order of every encoding (db.json, the API,
// templates).
inline constexpr std::tuple k_build_fields{
    FieldOf<&Build::ID>{"ID"},
    FieldOf<&Build::Commit>{"Commit"},
    FieldOf<&Build::Branch>{"Branch"},
    FieldOf<&Build::CreatedAt>{"CreatedAt"},
    FieldOf<&Build::StatusCode>{"StatusCode"},
    FieldOf<&Build::Stdout>{"Stdout", true},
    FieldOf<&Build::BuildPath>{"BuildPath"},
    FieldOf<&Build::ArtifactPath>{"ArtifactPath"},
    FieldOf<&Build::Slug>{"Slug"},
    FieldOf<&Build::CommitTime>{"CommitTime"},
    FieldOf<&Build::StartedAt>{"StartedAt"},
    FieldOf<&Build::StoppedAt>{"StoppedAt"},
    FieldOf<&Build::Duration>{"Duration"},
    FieldOf<&Build::ForgeStatusPosted>{"ForgeStatusPosted", false, true},
    FieldOf<&Build::RebuildOf>{"RebuildOf", false, true},
    FieldOf<&Build::ReproductionOf>{"ReproductionOf", false, true},
    FieldOf<&Build::Reproducible>{"Reproducible", false, true},
    FieldOf<&Build::Differs>{"Differs", false, true},
    FieldOf<&Build::Kept>{"Kept", false, true},
    FieldOf<&Build::ArtifactsExpired>{"ArtifactsExpired", false, true},
};
constexpr const auto& FieldsOf(const Build*) { return k_build_fields; }

// Where a build stands, read from its record alone so that it survives
// restarts: queued (neither started nor stopped), running (started, not
// stopped), success (stopped with status code 0) or failure (stopped with any
// other code, -1 included for builds that make did not finish).
enum class BuildStatus { Queued, Running, Success, Failure };

BuildStatus StatusOf(const Build& build);

// "queued", "running", "success" or "failure".
std::string_view StatusName(BuildStatus status);

// Every build in ID order: the record with ID n stands at position n.
using BuildList = std::vector<std::shared_ptr<const Build>>;

// One-line form of a commit for log entries: hash, time, message, author, tags.
std::string CommitLine(const Commit& commit);

}  // namespace kilnyard
