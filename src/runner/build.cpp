#include "runner/build.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "runner/checksums.h"
#include "runner/process.h"
#include "runner/provenance.h"
#include "runner/repo.h"
#include "runner/reproduction.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

// How much of a failed build's output goes into the log.
constexpr size_t k_logged_output = 1 << 20;

// Names that git refuses as branches (check-ref-format) and that would
// otherwise become options, be cut short in an argument vector, or lead the
// slug out of DataDir.
Status checkBranch(std::string_view branch) {
  if (!branch.empty() && branch.front() == '-') {
    return Error{"invalid branch name: must not start with \"-\""};
  }
  if (!branch.empty() && branch.front() == '/') {
    return Error{"invalid branch name: must not start with \"/\""};
  }
  if (branch.find('\0') != std::string_view::npos) {
    return Error{"invalid branch name: must not contain a NUL byte"};
  }
  if (branch.find("..") != std::string_view::npos) {
    return Error{"invalid branch name: must not contain \"..\""};
  }
  return Ok();
}

// The checkout is the work directory joined with RepoName, and cleanup
// removes the checkout's parent: RepoName must be one plain path element.
Status checkRepoName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Error{"invalid RepoName \"" + std::string(name) + "\": must be one path element"};
  }
  return Ok();
}

void writeStdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // A closed standard output must not stop the build.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void relocateArtifacts(const std::string& data_dir, const std::string& build_path,
                       const std::string& slug) {
  const std::string art_src = JoinPath(build_path, k_artifacts_name);
  const std::string art_dst = JoinPath(data_dir, slug);
  if (Exists(art_dst)) {
    LogWarning(LogEscape(art_dst) + " already exists");
    std::error_code ec;
    std::filesystem::remove_all(art_dst, ec);
    if (ec) LogWarning(LogEscape(SysError("remove", art_dst, ec.value()).message));
  }
  LogInfo("relocating artifacts " + art_src + " -> " + LogEscape(art_dst));
  // A branch with a slash puts the slug one level deeper ("build-feature/x-…"):
  // the levels between DataDir and it may not exist yet.
  const std::string parent = DirName(art_dst);
  if (Exists(art_src) && parent != CleanPath(data_dir)) {
    if (Status made = MakeDirs(parent, 0777); !made) LogWarning(LogEscape(made.error()));
  }
  if (::rename(art_src.c_str(), art_dst.c_str()) != 0) {
    LogWarning("artifact relocation failure: " +
               LogEscape(SysError("rename", art_src + " " + art_dst, errno).message));
    return;
  }
  // Install scripts check their downloads against it.
  if (Status summed = WriteChecksums(art_dst); !summed) {
    LogWarning("artifact checksums: " + LogEscape(summed.error()));
  }
}

void removeOrKeepWorkDir(const Config& config, const Build& build) {
  const std::string& build_path = build.BuildPath;
  if (config.Cleanup) {
    LogInfo("cleaning up source " + build_path);
    if (Status removed = cleanup(build); !removed) LogWarning(removed.error());
  } else {
    LogInfo("preserving source at " + build_path);
  }
}

// Signatures and provenance of a build that ran, before its record says it
// ended: whoever sees it ended finds them.
void attest(const BuildContext& ctx, const Build& build, bool succeeded) {
  if (!ctx.signing) return;
  if (Status done = WriteBuildAttestations(ctx.config, *ctx.signing, build, succeeded); !done) {
    LogWarning("build " + std::to_string(build.ID) + " provenance: " + LogEscape(done.error()));
  }
}

// The way out of every run: the kept output, stop time and duration
// recorded and saved under the build-log lock; readers of the live output
// moved over to the record's copy, so that the output is held once; then the
// work directory removed or kept.
void finish(const BuildContext& ctx, const Build& build, int64_t status_code, LiveOutput& output,
            const std::function<void(Build&)>& also = nullptr) {
  output.Close();
  if (Status saved = ctx.log.Finish(build.ID, status_code, output.Stored("\n"), also); !saved) {
    LogError("unable to save db: " + saved.error());
  }
  if (std::shared_ptr<const Build> record = ctx.log.Get(build.ID)) {
    output.Seal(std::shared_ptr<const std::string>(record, &record->Stdout), 1);
    if (ctx.events) ctx.events->Ended(record);
  }
  removeOrKeepWorkDir(ctx.config, build);
}

// At most the last `limit` bytes of `text`, saying so when cut, each line
// escaped and indented: a build's output can neither forge a line of the
// server's log nor steer the operator's terminal.
std::string lastPart(std::string_view text, size_t limit) {
  std::string out;
  if (text.size() > limit) {
    out.push_back('[');
    out.append(std::to_string(text.size() - limit));
    out.append(" bytes before this left out]\n");
    text = text.substr(text.size() - limit);
  }
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    out += "  | ";
    out += LogEscape(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(newline + 1);
  }
  return out;
}

// A work directory that a record names, when it is one that NewBuild makes:
// "build-" and a suffix, directly inside DataDir. Records read from disk are
// not trusted to name anything else for removal.
bool isWorkDir(const Config& config, const Build& build) {
  if (build.BuildPath.empty()) return false;
  const std::string work_dir = DirName(CleanPath(build.BuildPath));
  const size_t slash = work_dir.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : work_dir.substr(0, slash);
  const std::string name = work_dir.substr(slash == std::string::npos ? 0 : slash + 1);
  return CleanPath(parent) == CleanPath(config.DataDir) && name.starts_with("build-") &&
         name.size() > 6;
}

// For a reproduction whose artifacts are published: the change to its record
// that tells whether they match the original's. Null for any other build.
std::function<void(Build&)> reproductionVerdict(const BuildContext& ctx, const Build& build) {
  if (!build.ReproductionOf) return nullptr;
  std::shared_ptr<const Build> original = ctx.log.Get(*build.ReproductionOf);
  if (!original) return nullptr;
  auto differs = ChecksumDifferences(JoinPath(ctx.config.DataDir, original->Slug),
                                     JoinPath(ctx.config.DataDir, build.Slug));
  if (!differs) {
    LogWarning("reproduction of build " + std::to_string(original->ID) + ": " +
               LogEscape(differs.error()));
    return nullptr;
  }
  LogInfo("build " + std::to_string(build.ID) +
          (differs->empty() ? " reproduces" : " does not reproduce") + " build " +
          std::to_string(original->ID));
  return [differs = std::move(*differs)](Build& b) {
    b.Reproducible = differs.empty();
    b.Differs = differs;
  };
}

}  // namespace

Result<Build> NewBuild(const Config& config, const std::string& branch,
                       const std::optional<Pin>& pin) {
  if (Status ok = checkBranch(branch); !ok) return Error{ok.error()};
  if (Status ok = checkRepoName(config.RepoName); !ok) return Error{ok.error()};
  if (pin && !IsCommitHash(pin->commit)) {
    return Error{"invalid commit: want 40 lowercase hex digits"};
  }

  std::string work_dir = JoinPath(config.DataDir, "build-XXXXXX");
  if (::mkdtemp(work_dir.data()) == nullptr) {
    Error error = SysError("mkdtemp", work_dir, errno);
    LogError("Error creating temporary directory:" + error.message);
    return error;
  }
  LogInfo("initializing new build for branch " + LogEscape(branch));
  LogInfo("build dir " + work_dir);
  LogInfo("cloning repo " + RedactLocator(config.RepoLocator));

  const std::string build_path = JoinPath(work_dir, config.RepoName);
  auto commit = Clone(config.RepoLocator, branch, build_path,
                      pin ? std::optional<std::string>(pin->commit) : std::nullopt);
  if (!commit) {
    // A refusal, not a failure to look into: the whole history goes.
    if (commit.error() == k_not_on_branch) {
      std::error_code ec;
      std::filesystem::remove_all(work_dir, ec);
      if (ec) LogWarning(SysError("remove", work_dir, ec.value()).message);
    }
    return Error{commit.error()};
  }

  Build build;
  build.Slug = "build-" + branch + "-" + commit->Hash;
  if (pin) {
    build.Slug += work_dir.substr(work_dir.rfind('-'));
    build.RebuildOf = pin->rebuild_of;
    build.ReproductionOf = pin->reproduction_of;
  }
  build.CreatedAt = Now();
  build.Commit = std::move(*commit);
  build.Branch = branch;
  build.BuildPath = build_path;
  build.ArtifactPath = JoinPath(config.DataDir, build.Slug);
  return build;
}

Status Run(const BuildContext& ctx, const std::shared_ptr<const Build>& build,
           const StopSignal& stop, LiveOutput& output, const std::function<void()>& on_started) {
  std::shared_ptr<const Build> started = ctx.log.Start(build->ID);
  if (!started) started = build;
  if (on_started) on_started();
  if (ctx.events) ctx.events->Started(started);
  const Commit commit = started->Commit.value_or(Commit{});

  // The copy on standard output lets the operator watch builds as they go.
  auto sink = [&output](std::string_view chunk) {
    output.Append(chunk);
    writeStdout(chunk);
  };
  LogInfo("starting build " + CommitLine(commit));
  LogInfo("build path " + started->BuildPath);

  Command make{{"make", std::string(k_artifacts_name)},
               started->BuildPath,
               {},
               "kilnyard-" + std::to_string(started->ID)};
  auto exit = ctx.runner.Run(make, sink, stop);

  // A stopped build is stopped whatever make made of the signal.
  if (stop.Requested()) {
    const std::string reason = stop.Reason();
    LogError("build stopped: " + reason);
    output.AppendLine(reason);
    writeStdout(reason + "\n");
    attest(ctx, *started, false);
    finish(ctx, *started, -1, output);
    return Error{reason};
  }
  if (!exit || !exit->Success()) {
    const std::string error = exit ? DescribeExit(*exit) : exit.error();
    LogError("build failed " + error);
    attest(ctx, *started, false);
    // -1 when make has no exit status: it never started, or a signal ended it.
    finish(ctx, *started, exit ? exit->code : -1, output);
    // The whole output is in the record and went to standard output; the
    // log gets its end, which holds the error, so that a huge output is not
    // copied again here.
    if (std::shared_ptr<const Build> record = ctx.log.Get(started->ID)) {
      LogError("failed build output:\n" +
               lastPart(std::string_view(record->Stdout).substr(1), k_logged_output));
    }
    return Error{error};
  }
  relocateArtifacts(ctx.config.DataDir, started->BuildPath, started->Slug);
  attest(ctx, *started, true);
  finish(ctx, *started, 0, output, reproductionVerdict(ctx, *started));
  return Ok();
}

Status EndUnstarted(const BuildContext& ctx, const std::vector<int64_t>& ids,
                    std::string_view reason, WorkDirs work_dirs) {
  if (ids.empty()) return Ok();
  std::string line = "\n";
  line.append(reason);
  line.push_back('\n');
  auto ended = ctx.log.FinishEach(ids, -1, line);
  if (!ended) return Error{ended.error()};
  for (const auto& build : *ended) {
    LogInfo("build " + std::to_string(build->ID) + " ended: " + std::string(reason));
    if (ctx.events) ctx.events->Ended(build);
    if (work_dirs == WorkDirs::OnlyOurs && !isWorkDir(ctx.config, *build)) continue;
    removeOrKeepWorkDir(ctx.config, *build);
  }
  return Ok();
}

Status cleanup(const Build& build) {
  LogInfo("running cleanup on build " + (build.Commit ? CommitLine(*build.Commit) : "{}"));
  // No path would name the current directory.
  if (build.BuildPath.empty()) return Ok();
  const std::string work_dir = DirName(build.BuildPath);
  std::error_code ec;
  std::filesystem::remove_all(work_dir, ec);
  if (ec) return SysError("remove", work_dir, ec.value());
  return Ok();
}

}  // namespace kilnyard
