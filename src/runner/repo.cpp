#include "runner/repo.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "http/url.h"
#include "runner/process.h"
#include "util/fs.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

constexpr const char* k_history_depth = "--depth=2";
constexpr int k_submodule_nesting = 10;
constexpr std::string_view k_redacted = "xxxxx";

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Where the password of `locator`'s user-info lies, as [first, last).
std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view locator) {
  size_t scheme_end = locator.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  size_t auth_begin = scheme_end + 3;
  size_t auth_end = locator.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = locator.size();
  std::string_view authority = locator.substr(auth_begin, auth_end - auth_begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::make_pair(auth_begin + colon + 1, auth_begin + at);
}

void replaceAll(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + k_redacted.size())) {
    text.replace(at, needle.size(), k_redacted);
  }
}

// git in a session of its own, with the server's environment, and a
// credential prompt that fails instead of waiting for a terminal. The
// returned text is the merged output; the error is git's message, trimmed,
// without the password of `repo_url`.
Result<std::string> runGit(std::vector<std::string> args, const std::string& repo_url) {
  ProcessSpec job;
  job.argv = std::move(args);
  job.argv.insert(job.argv.begin(), "git");
  job.env = {"GIT_TERMINAL_PROMPT=0"};
  job.session = Session::New;
  std::string output;
  auto exit = RunProcess(job, [&output](std::string_view chunk) { output.append(chunk); });
  if (!exit) return Error{RedactSecrets(exit.error(), repo_url)};
  if (!exit->Success()) {
    std::string message(trimmed(output));
    if (message.empty()) message = "git: " + DescribeExit(*exit);
    return Error{RedactSecrets(message, repo_url)};
  }
  return output;
}

// Paths of the gitlinks (submodules) recorded in the index of `repo`.
Result<std::vector<std::string>> submodulePaths(const std::string& repo,
                                                const std::string& repo_url) {
  auto listed = runGit({"-C", repo, "ls-files", "--stage", "-z"}, repo_url);
  if (!listed) return Error{listed.error()};
  std::vector<std::string> paths;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "<mode> <object> <stage>\t<path>"; gitlinks have mode 160000.
    size_t tab = entry.find('\t');
    if (entry.substr(0, 7) == "160000 " && tab != std::string_view::npos) {
      paths.emplace_back(entry.substr(tab + 1));
    }
  }
  return paths;
}

// git's own recursion has no depth limit, so submodules are updated one
// nesting level at a time, down to k_submodule_nesting levels.
Status updateSubmodules(const std::string& dir, const std::string& repo_url) {
  std::vector<std::string> level = {dir};
  for (int depth = 1; depth <= k_submodule_nesting && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const auto& repo : level) {
      if (!Exists(JoinPath(repo, ".gitmodules"))) continue;
      // make then runs the checkout's own code with the server's rights, so
      // git's guard against local submodule transports protects nothing here;
      // without it a file:// repository with submodules cannot be built.
      auto updated = runGit({"-c", "protocol.file.allow=always", "-C", repo, "submodule", "update",
                             "--init", k_history_depth, "--quiet"},
                            repo_url);
      if (!updated) return Error{updated.error()};
      auto paths = submodulePaths(repo, repo_url);
      if (!paths) return Error{paths.error()};
      for (const auto& path : *paths) {
        std::string sub = JoinPath(repo, path);
        // Submodules that are not to be checked out (update = none) have no .git.
        if (Exists(JoinPath(sub, ".git"))) next.push_back(std::move(sub));
      }
    }
    level = std::move(next);
  }
  return Ok();
}

// Fields are NUL-separated, and the record opens with a NUL, because a NUL
// can appear in neither a commit's text nor a warning git may print first.
constexpr const char* k_head_format = "--format=%x00%H%x00%an%x00%at%x00%B%x00";

Result<Commit> readHead(const std::string& dir, const std::string& repo_url) {
  auto out = runGit({"-C", dir, "log", "-1", "--no-show-signature", k_head_format, "HEAD", "--"},
                    repo_url);
  if (!out) return Error{out.error()};
  std::string_view text = *out;
  size_t first = text.find('\0');
  size_t last = text.rfind('\0');
  auto bad = [&] { return Error{"unreadable HEAD commit: " + std::string(trimmed(text))}; };
  if (first == std::string_view::npos || first == last) return bad();
  std::string_view record = text.substr(first + 1, last - first - 1);
  std::string_view fields[3];
  for (auto& field : fields) {
    size_t end = record.find('\0');
    if (end == std::string_view::npos) return bad();
    field = record.substr(0, end);
    record.remove_prefix(end + 1);
  }
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), seconds);
  if (ec != std::errc() || end != fields[2].data() + fields[2].size()) return bad();
  // Nanosecond time points reach about 292 years either side of 1970.
  constexpr int64_t k_limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > k_limit || seconds < -k_limit) return Error{"commit time out of range"};
  if (fields[0].empty() ||
      fields[0].find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return bad();

  Commit commit;
  commit.Hash = std::string(fields[0]);
  commit.Author = std::string(fields[1]);
  commit.Time = TimePoint(std::chrono::seconds(seconds));
  commit.Message = std::string(record);
  return commit;
}

}  // namespace

Result<Commit> Clone(const std::string& repo_url, const std::string& branch,
                     const std::string& dir) {
  std::vector<std::string> args = {"clone", k_history_depth, "--quiet"};
  // "--branch=" and "--" keep a branch name or URL from being read as an option.
  if (!branch.empty()) args.push_back("--branch=" + branch);
  args.insert(args.end(), {"--", repo_url, dir});
  if (auto cloned = runGit(std::move(args), repo_url); !cloned) return Error{cloned.error()};
  if (Status subs = updateSubmodules(dir, repo_url); !subs) return Error{subs.error()};
  return readHead(dir, repo_url);
}

std::string RedactLocator(std::string_view locator) {
  std::string out(locator);
  if (auto span = passwordSpan(locator)) {
    out.replace(span->first, span->second - span->first, k_redacted);
  }
  return out;
}

std::string RedactSecrets(std::string_view text, std::string_view locator) {
  std::string out(text);
  auto span = passwordSpan(locator);
  if (!span) return out;
  std::string_view password = locator.substr(span->first, span->second - span->first);
  replaceAll(out, password);
  if (auto decoded = http::PercentDecode(password); decoded && *decoded != password) {
    replaceAll(out, *decoded);
  }
  return out;
}

}  // namespace kilnyard
