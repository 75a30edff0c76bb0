/*
 * Works out a build's state from its record and writes a commit as a single log line, changing no
 * record.
 */
#include "store/build.h"

namespace kilnyard {
namespace {

// Newlines escaped so that a log entry stays on one line.
void appendOneLine(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

}  // namespace

int Build::GetStatusCode() const {
  // StatusCode is 0 from the start, so without this test an unfinished build would read as a
  // success.
  if (!StoppedAt) return 2;
  return StatusCode == 0 ? 0 : 1;
}

std::string Build::ShortSHA() const {
  if (!Commit) return "";
  // A hash shorter than 8 characters comes back whole.
  return Commit->Hash.substr(0, 8);
}

BuildStatus StatusOf(const Build& build) {
  // StoppedAt is tested first: a build stopped without ever starting is finished, not queued.
  if (build.StoppedAt) return build.StatusCode == 0 ? BuildStatus::Success : BuildStatus::Failure;
  return build.StartedAt ? BuildStatus::Running : BuildStatus::Queued;
}

std::string_view StatusName(BuildStatus status) {
  switch (status) {
    case BuildStatus::Queued:
      return "queued";
    case BuildStatus::Running:
      return "running";
    case BuildStatus::Success:
      return "success";
    case BuildStatus::Failure:
      return "failure";
  }
  // Reached only by a value outside the enumerators.
  return "failure";
}

std::string CommitLine(const kilnyard::Commit& commit) {
  std::string out = "{";
  out += commit.Hash;
  out += ' ';
  out += FormatLongTime(commit.Time);
  out += ' ';
  appendOneLine(out, commit.Message);
  out += ' ';
  appendOneLine(out, commit.Author);
  out += " [";
  // Absent and empty Tags both give "[]".
  if (commit.Tags) {
    for (size_t i = 0; i < commit.Tags->size(); ++i) {
      if (i) out += ' ';
      out += (*commit.Tags)[i];
    }
  }
  out += "]}";
  return out;
}

}  // namespace kilnyard
