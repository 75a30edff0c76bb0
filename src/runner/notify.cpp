/*
 * Decides whether an ended build is worth announcing and builds the announcement as an HTTP
 * request or a mail text. PreviousStatus and ShouldNotify make the decision from build states
 * alone; NotifyRequest and NotifyMail turn the same build, earlier status and page URL into their
 * two forms. These functions send nothing and keep no state. SendMail is the one that acts,
 * running the mail program and waiting for its exit.
 */
#include "runner/notify.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runner/process.h"
#include "util/digest.h"
#include "util/escape.h"
#include "util/fd.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

constexpr size_t k_mail_lines = 50;

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// `text` on one line: a CR or LF would end the header it is written into.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Empty for a build without a commit, which leaves "()" in the summary.
std::string shortHash(const Build& build) {
  return build.Commit ? build.Commit->Hash.substr(0, 8) : std::string();
}

std::string summary(const Build& build) {
  return "build " + std::to_string(build.ID) + " of " + build.Branch + " (" + shortHash(build) +
         ") " + (build.StatusCode == 0 ? "succeeded" : "failed");
}

// Bytes that are not UTF-8 become replacement characters; the library's default handler would
// throw instead.
std::string dump(const nlohmann::json& doc) {
  // Branch names and commit messages need not be UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The last `count` lines of `text` (its final newline not counted as one).
std::string_view lastLines(std::string_view text, size_t count) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  size_t start = text.size();
  for (size_t lines = 0; lines < count; ++lines) {
    // At 0, `start - 1` would wrap around and the search would begin again from the end.
    if (start == 0) return text;
    const size_t newline = text.rfind('\n', start - 1);
    if (newline == std::string_view::npos) return text;
    start = newline;
  }
  return text.substr(start + 1);
}

}  // namespace

// The order matters: a failure is settled before the success names are looked at, and a status
// that is neither gives false unless "always" is set. With just "fixed", a success after a failure
// is announced, but a first build is not, as an empty `previous` equals no status.
bool ShouldNotify(const std::vector<std::string>& notify_on, std::optional<BuildStatus> previous,
                  BuildStatus current) {
  if (has(notify_on, "always")) return true;
  if (current == BuildStatus::Failure) return has(notify_on, "failure");
  if (current != BuildStatus::Success) return false;
  if (has(notify_on, "success")) return true;
  return has(notify_on, "fixed") && previous == BuildStatus::Failure;
}

std::optional<BuildStatus> PreviousStatus(const BuildList& builds, const Build& build) {
  // The list is indexed by build ID. The smaller bound keeps the walk inside it when the build is
  // not in it yet: ID 7 with 5 entries starts at 4. ID 0 has nothing before it.
  const int64_t last = std::min<int64_t>(build.ID, static_cast<int64_t>(builds.size()));
  for (int64_t id = last - 1; id >= 0; --id) {
    const auto& earlier = builds[static_cast<size_t>(id)];
    // Slots may be null, and a build still running has no result to compare with.
    if (earlier && earlier->Branch == build.Branch && earlier->StoppedAt) {
      return StatusOf(*earlier);
    }
  }
  return std::nullopt;
}

http::ClientRequest NotifyRequest(const Config& config, const Build& build,
                                  std::optional<BuildStatus> previous, std::string_view page_url) {
  nlohmann::json doc;
  if (config.NotifyFormat == "slack") {
    doc["text"] = "kilnyard: " + summary(build) + " " + std::string(page_url);
  } else {
    doc["id"] = build.ID;
    doc["branch"] = build.Branch;
    doc["commit"] = build.Commit ? build.Commit->Hash : std::string();
    doc["status"] = StatusName(StatusOf(build));
    // A JSON null, not a missing key, says that no earlier build ended.
    doc["previous_status"] = previous ? nlohmann::json(StatusName(*previous)) : nlohmann::json();
    doc["duration"] = build.Duration ? std::chrono::duration<double>(*build.Duration).count() : 0.0;
    doc["url"] = page_url;
  }
  http::ClientRequest request;
  request.url = config.NotifyURL;
  request.body = dump(doc);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!config.NotifySecret.empty()) {
    // The signature covers the exact bytes of the body, so the body must be final before this
    // point.
    request.headers.emplace_back(
        std::string(k_notify_signature_header),
        "sha256=" + HexEncode(HmacSha256(config.NotifySecret, request.body)));
  }
  return request;
}

std::string NotifyMail(const std::vector<std::string>& to, const Build& build,
                       std::optional<BuildStatus> previous, std::string_view page_url) {
  std::string recipients;
  for (const std::string& address : to) {
    const std::string clean = oneLine(address);
    // Blank addresses are skipped before joining, so the list gets no empty entries.
    if (clean.find_first_not_of(' ') == std::string::npos) continue;
    recipients += (recipients.empty() ? "" : ", ") + clean;
  }
  std::string mail = "To: " + recipients + "\n";
  // A branch name is part of the summary, so the finished line is flattened as a whole. Text below
  // the blank line that ends the headers needs no such care.
  mail += "Subject: " + oneLine("[kilnyard] " + summary(build)) + "\n";
  mail += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n";
  mail += "Build " + std::to_string(build.ID) + " of branch " + build.Branch;
  if (build.Commit) mail += " at commit " + build.Commit->Hash;
  mail += " ended: " + std::string(StatusName(StatusOf(build))) + " (exit status " +
          std::to_string(build.StatusCode) + ").\n";
  if (previous) mail += "The build before it: " + std::string(StatusName(*previous)) + ".\n";
  mail += std::string(page_url) + "\n\nThe last lines of its output:\n\n";
  mail += lastLines(build.Stdout, k_mail_lines);
  mail += "\n";
  return mail;
}

Status SendMail(const std::string& sendmail, std::string_view message, int kill_fd) {
  // A memory file holds the whole message, so that the child reads it at its
  // pace and nothing here waits on a pipe.
  UniqueFd input(::memfd_create("kilnyard-mail", MFD_CLOEXEC));
  if (!input.valid()) return SysError("memfd_create", "", errno);
  if (Status written = WriteAll(input.get(), message, "mail"); !written) return written;
  // Writing left the offset at the end, and the child shares that offset: without the rewind it
  // would read an empty message.
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return SysError("lseek", "mail", errno);
  ProcessSpec job;
  // "-t" takes the recipients from the To header. "-oi" keeps a line with a single dot, which
  // build output may contain, from ending the message.
  job.argv = {sendmail, "-t", "-oi"};
  job.session = Session::New;
  job.kill_fd = kill_fd;
  job.stdin_fd = input.get();
  std::string output;
  auto exit = RunProcess(job, [&output](std::string_view chunk) {
    // The first 4096 bytes are kept for the error text; the test keeps the subtraction from
    // wrapping.
    if (output.size() < 4096) output.append(chunk.substr(0, 4096 - output.size()));
  });
  if (!exit) return Error{exit.error()};
  if (!exit->Success()) {
    return Error{sendmail + ": " + DescribeExit(*exit) + ": " + LogEscape(output)};
  }
  return Ok();
}

}  // namespace kilnyard
