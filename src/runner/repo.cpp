#include "runner/repo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "http/url.h"
#include "runner/process.h"
#include "util/escape.h"
#include "util/fd.h"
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

// The parts of a locator "scheme://userinfo@host/path".
struct LocatorParts {
  std::string_view scheme;  // "https"
  size_t auth_begin = 0;    // where the authority starts
  size_t at = 0;            // position of the '@' ending the user-info
  size_t colon = 0;         // ':' between user and password, or `at`
  size_t auth_end = 0;      // end of the authority
};

// nullopt when `locator` is not a URL with user-info.
std::optional<LocatorParts> splitLocator(std::string_view locator) {
  const size_t scheme_end = locator.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  LocatorParts parts;
  parts.scheme = locator.substr(0, scheme_end);
  parts.auth_begin = scheme_end + 3;
  parts.auth_end = locator.find_first_of("/?#", parts.auth_begin);
  if (parts.auth_end == std::string_view::npos) parts.auth_end = locator.size();
  const std::string_view authority =
      locator.substr(parts.auth_begin, parts.auth_end - parts.auth_begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  parts.at = parts.auth_begin + at;
  const size_t colon = authority.find(':');
  parts.colon = colon == std::string_view::npos || colon > at ? parts.at : parts.auth_begin + colon;
  return parts;
}

bool isHttp(std::string_view scheme) {
  std::string s(scheme);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "http" || s == "https";
}

// Where the secret of `locator`'s user-info lies, as [first, last): the
// password, or for an HTTP locator with a user name alone, that name, which
// is how forges hand out access tokens.
std::optional<std::pair<size_t, size_t>> secretSpan(std::string_view locator) {
  auto parts = splitLocator(locator);
  if (!parts) return std::nullopt;
  if (parts->colon < parts->at) return std::make_pair(parts->colon + 1, parts->at);
  if (isHttp(parts->scheme) && parts->at > parts->auth_begin) {
    return std::make_pair(parts->auth_begin, parts->at);
  }
  return std::nullopt;
}

void replaceAll(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + k_redacted.size())) {
    text.replace(at, needle.size(), k_redacted);
  }
}

// Environment names of the askpass helper mode: the number of the
// descriptor that holds the answers, and the one origin they are for.
constexpr std::string_view k_askpass_flag = "KILNYARD_ASKPASS";
constexpr std::string_view k_askpass_origin = "KILNYARD_ASKPASS_ORIGIN";
// More than any user name and password.
constexpr size_t k_askpass_max = 65536;

std::string envEntry(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry.push_back('=');
  entry.append(value);
  return entry;
}

// A sealed in-memory file holding `user`, a NUL and `password`: each helper
// that git starts reads it from the start (git asks once per command and per
// prompt), and it is gone once the server closes it after the clone.
Result<UniqueFd> answersFile(std::string_view user, std::string_view password) {
  UniqueFd fd(::memfd_create("kilnyard-askpass", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return SysError("memfd_create", "askpass", errno);
  std::string content(user);
  content.push_back('\0');
  content.append(password);
  if (Status written = WriteAll(fd.get(), content, "askpass"); !written) {
    return Error{written.error()};
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return SysError("seal", "askpass", errno);
  }
  return fd;
}

// How git reaches the repository: the URL it is given, and what it runs with.
struct GitAccess {
  // The locator as configured, for redaction of git's messages.
  std::string locator;
  // The locator without its user-info when the credentials go another way.
  std::string url;
  std::vector<std::string> env;
  // Options before the git command.
  std::vector<std::string> options;
  // The answers of the askpass helper, passed to every git process.
  UniqueFd answers;
};

// An HTTP locator's credentials never reach the command line, the clone's
// .git/config, any file on disk or any environment: git gets the bare URL
// and asks for the user name and password through GIT_ASKPASS, which runs
// this very program in its helper mode; the helper reads them from a
// descriptor that git's processes inherit, and that nothing else (make
// least of all) is given. No credential helper runs, so none can store
// them, and no garbage collection is left behind in the background holding
// the descriptor.
Result<GitAccess> gitAccess(const std::string& locator) {
  GitAccess access;
  access.locator = locator;
  access.url = locator;
  access.env = {"GIT_TERMINAL_PROMPT=0"};
  auto parts = splitLocator(locator);
  if (!parts || !isHttp(parts->scheme)) return access;
  const std::string_view view = locator;
  const std::string_view user_raw =
      view.substr(parts->auth_begin, parts->colon - parts->auth_begin);
  const std::string_view password_raw =
      parts->colon < parts->at ? view.substr(parts->colon + 1, parts->at - parts->colon - 1)
                               : std::string_view();
  const std::string prefix(view.substr(0, parts->auth_begin));
  access.url = prefix + std::string(view.substr(parts->at + 1));
  const std::string origin =
      prefix + std::string(view.substr(parts->at + 1, parts->auth_end - parts->at - 1));
  auto answers = answersFile(PercentDecode(user_raw).value_or(std::string(user_raw)),
                             PercentDecode(password_raw).value_or(std::string(password_raw)));
  if (!answers) return Error{answers.error()};
  access.answers = std::move(*answers);
  // The server itself, through the kernel's link to it: valid even when the
  // file was replaced since it started.
  access.env.push_back("GIT_ASKPASS=/proc/" + std::to_string(::getpid()) + "/exe");
  access.env.push_back(envEntry(k_askpass_flag, std::to_string(k_passed_fd)));
  access.env.push_back(envEntry(k_askpass_origin, origin));
  access.options = {"-c", "credential.helper=", "-c", "gc.auto=0", "-c", "maintenance.auto=false"};
  return access;
}

// git in a session of its own, with the server's environment and
// `access.env`, and a credential prompt that fails instead of waiting for a
// terminal. The returned text is the merged output; the error is git's
// message, trimmed, without the secret of the locator.
Result<std::string> runGit(std::vector<std::string> args, const GitAccess& access) {
  ProcessSpec job;
  job.argv = std::move(args);
  job.argv.insert(job.argv.begin(), access.options.begin(), access.options.end());
  job.argv.insert(job.argv.begin(), "git");
  job.env = access.env;
  job.pass_fd = access.answers.get();
  job.session = Session::New;
  std::string output;
  auto exit = RunProcess(job, [&output](std::string_view chunk) { output.append(chunk); });
  if (!exit) return Error{RedactSecrets(exit.error(), access.locator)};
  if (!exit->Success()) {
    std::string message(trimmed(output));
    if (message.empty()) message = "git: " + DescribeExit(*exit);
    return Error{RedactSecrets(message, access.locator)};
  }
  return output;
}

// Paths of the gitlinks (submodules) recorded in the index of `repo`.
Result<std::vector<std::string>> submodulePaths(const std::string& repo, const GitAccess& access) {
  auto listed = runGit({"-C", repo, "ls-files", "--stage", "-z"}, access);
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
Status updateSubmodules(const std::string& dir, const GitAccess& access) {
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
                            access);
      if (!updated) return Error{updated.error()};
      auto paths = submodulePaths(repo, access);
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

Result<Commit> readHead(const std::string& dir, const GitAccess& access) {
  auto out =
      runGit({"-C", dir, "log", "-1", "--no-show-signature", k_head_format, "HEAD", "--"}, access);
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

bool IsCommitHash(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<Commit> Clone(const std::string& repo_url, const std::string& branch, const std::string& dir,
                     const std::optional<std::string>& commit) {
  // Checked here too: the hash becomes an argument of git below.
  if (commit && !IsCommitHash(*commit))
    return Error{"invalid commit: want 40 lowercase hex digits"};
  auto made = gitAccess(repo_url);
  if (!made) return Error{made.error()};
  const GitAccess& access = *made;
  // A given commit may lie deeper than any fixed depth: the branch's whole
  // history, and that branch's only, so that reachable means from it.
  std::vector<std::string> args = {"clone", "--quiet"};
  args.push_back(commit ? "--single-branch" : k_history_depth);
  // "--branch=" and "--" keep a branch name or URL from being read as an option.
  if (!branch.empty()) args.push_back("--branch=" + branch);
  args.insert(args.end(), {"--", access.url, dir});
  if (auto cloned = runGit(std::move(args), access); !cloned) return Error{cloned.error()};
  if (commit) {
    // Fails for a commit that is not an ancestor of the head, and for one
    // the clone does not have at all: neither is on the branch.
    if (!runGit({"-C", dir, "merge-base", "--is-ancestor", *commit, "HEAD"}, access)) {
      return Error{std::string(k_not_on_branch)};
    }
    if (auto checked = runGit({"-C", dir, "-c", "advice.detachedHead=false", "checkout", "--quiet",
                               "--detach", *commit},
                              access);
        !checked) {
      return Error{checked.error()};
    }
  }
  if (Status subs = updateSubmodules(dir, access); !subs) return Error{subs.error()};
  return readHead(dir, access);
}

Result<std::string> RemoteHead(const std::string& repo_url, const std::string& branch) {
  auto made = gitAccess(repo_url);
  if (!made) return Error{made.error()};
  const std::string ref = "refs/heads/" + branch;
  auto listed = runGit({"ls-remote", "--", made->url, ref}, *made);
  if (!listed) return Error{listed.error()};
  // Lines "<hash>\t<ref>"; the pattern also matches refs that end the same.
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(tab + 1) != ref) continue;
    const std::string_view hash = line.substr(0, tab);
    if (hash.empty() || hash.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      break;
    }
    return std::string(hash);
  }
  return Error{"no branch " + branch + " in " + RedactLocator(repo_url)};
}

std::string RedactLocator(std::string_view locator) {
  std::string out(locator);
  if (auto span = secretSpan(locator)) {
    out.replace(span->first, span->second - span->first, k_redacted);
  }
  return out;
}

std::string RedactSecrets(std::string_view text, std::string_view locator) {
  std::string out(text);
  auto span = secretSpan(locator);
  if (!span) return out;
  std::string_view secret = locator.substr(span->first, span->second - span->first);
  replaceAll(out, secret);
  if (auto decoded = PercentDecode(secret); decoded && *decoded != secret) {
    replaceAll(out, *decoded);
  }
  return out;
}

std::optional<int> AnswerGitPrompt(int argc, char** argv) {
  const char* flag = std::getenv(std::string(k_askpass_flag).c_str());
  if (argc != 2 || flag == nullptr || std::string_view(flag) != std::to_string(k_passed_fd)) {
    return std::nullopt;
  }
  // git asks "Username for 'https://host': " and "Password for
  // 'https://user@host': ".
  const std::string_view prompt = argv[1];
  const bool user = prompt.starts_with("Username for '");
  const bool password = prompt.starts_with("Password for '");
  if (!user && !password) return std::nullopt;
  const size_t open = prompt.find('\'');
  const size_t close = prompt.rfind('\'');
  if (close <= open) return 1;
  std::string asked(prompt.substr(open + 1, close - open - 1));
  // Drop the user git names in the password prompt.
  if (const size_t scheme = asked.find("://"); scheme != std::string::npos) {
    if (const size_t at = asked.find('@', scheme + 3); at != std::string::npos) {
      asked.erase(scheme + 3, at - scheme - 2);
    }
  }
  // Only the configured host gets the credentials, not a submodule's
  // elsewhere.
  const char* origin = std::getenv(std::string(k_askpass_origin).c_str());
  if (origin == nullptr || asked != origin) return 1;
  // The answers file, read from its start whatever another helper did.
  struct stat st {};
  if (::fstat(k_passed_fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  std::string answers(k_askpass_max, '\0');
  const ssize_t n = ::pread(k_passed_fd, answers.data(), answers.size(), 0);
  if (n < 0) return 1;
  answers.resize(static_cast<size_t>(n));
  const size_t nul = answers.find('\0');
  if (nul == std::string::npos) return 1;
  std::string line = user ? answers.substr(0, nul) : answers.substr(nul + 1);
  line.push_back('\n');
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}

}  // namespace kilnyard
