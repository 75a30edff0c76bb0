// Template mappings of the build and commit records.
#pragma once

#include "store/build.h"
#include "templating/value.h"

namespace kilnyard {

// Fields Hash, Time, Message, Author, Tags (a list, empty when null).
const RecordType& RecordTypeOf(const Commit*);

// `type` with the fields ID, Commit, Branch, CreatedAt, StatusCode, Stdout,
// BuildPath, ArtifactPath, Slug, CommitTime, StartedAt, StoppedAt, Duration
// and the methods ShortSHA and GetStatusCode of the Build that `build` (a
// function from const T&) gives, so that page records which carry a build
// show its members as their own. Absent optionals are nil.
template <class T, class GetBuild>
RecordTypeFor<T> WithBuildMembers(RecordTypeFor<T> type, GetBuild build) {
  return std::move(type)
      .Field(
          "ID", [build](const T& x) -> const auto& { return build(x).ID; })
      .Field(
          "Commit", [build](const T& x) -> const auto& { return build(x).Commit; })
      .Field(
          "Branch", [build](const T& x) -> const auto& { return build(x).Branch; })
      .Field(
          "CreatedAt", [build](const T& x) -> const auto& { return build(x).CreatedAt; })
      .Field(
          "StatusCode", [build](const T& x) -> const auto& { return build(x).StatusCode; })
      .Field(
          "Stdout", [build](const T& x) -> const auto& { return build(x).Stdout; })
      .Field(
          "BuildPath", [build](const T& x) -> const auto& { return build(x).BuildPath; })
      .Field(
          "ArtifactPath", [build](const T& x) -> const auto& { return build(x).ArtifactPath; })
      .Field(
          "Slug", [build](const T& x) -> const auto& { return build(x).Slug; })
      .Field(
          "CommitTime", [build](const T& x) -> const auto& { return build(x).CommitTime; })
      .Field(
          "StartedAt", [build](const T& x) -> const auto& { return build(x).StartedAt; })
      .Field(
          "StoppedAt", [build](const T& x) -> const auto& { return build(x).StoppedAt; })
      .Field(
          "Duration", [build](const T& x) -> const auto& { return build(x).Duration; })
      .Method("ShortSHA", [build](const T& x) { return build(x).ShortSHA(); })
      .Method("GetStatusCode", [build](const T& x) { return build(x).GetStatusCode(); });
}

// The members of WithBuildMembers, on the record itself.
const RecordType& RecordTypeOf(const Build*);

}  // namespace kilnyard
