#include "runner/build.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "runner/process.h"
#include "runner/repo.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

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
    LogWarning(art_dst + " already exists");
    std::error_code ec;
    std::filesystem::remove_all(art_dst, ec);
    if (ec) LogWarning(SysError("remove", art_dst, ec.value()).message);
  }
  LogInfo("relocating artifacts " + art_src + " -> " + art_dst);
  // A branch with a slash puts the slug one level deeper ("build-feature/x-…"):
  // the levels between DataDir and it may not exist yet.
  const std::string parent = DirName(art_dst);
  if (Exists(art_src) && parent != CleanPath(data_dir)) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) LogWarning(SysError("mkdir", parent, ec.value()).message);
  }
  if (::rename(art_src.c_str(), art_dst.c_str()) != 0) {
    LogWarning("artifact relocation failure: " +
               SysError("rename", art_src + " " + art_dst, errno).message);
  }
}

// The way out of every run: output, stop time and duration recorded and saved
// under the build-log lock, then the work directory removed or kept.
void finish(const BuildContext& ctx, const Build& build, int64_t status_code,
            std::string_view output) {
  if (Status saved = ctx.log.Finish(build.ID, status_code, output); !saved) {
    LogError("unable to save db: " + saved.error());
  }
  const std::string& build_path = build.BuildPath;
  if (ctx.config.Cleanup) {
    LogInfo("cleaning up source " + build_path);
    if (Status removed = cleanup(build); !removed) LogWarning(removed.error());
  } else {
    LogInfo("preserving source at " + build_path);
  }
}

}  // namespace

Result<Build> NewBuild(const Config& config, const std::string& branch) {
  if (Status ok = checkBranch(branch); !ok) return Error{ok.error()};
  if (Status ok = checkRepoName(config.RepoName); !ok) return Error{ok.error()};

  std::string work_dir = JoinPath(config.DataDir, "build-XXXXXX");
  if (::mkdtemp(work_dir.data()) == nullptr) {
    Error error = SysError("mkdtemp", work_dir, errno);
    LogError("Error creating temporary directory:" + error.message);
    return error;
  }
  LogInfo("initializing new build for branch " + branch);
  LogInfo("build dir " + work_dir);
  LogInfo("cloning repo " + RedactLocator(config.RepoLocator));

  const std::string build_path = JoinPath(work_dir, config.RepoName);
  auto commit = Clone(config.RepoLocator, branch, build_path);
  if (!commit) return Error{commit.error()};

  Build build;
  build.Slug = "build-" + branch + "-" + commit->Hash;
  build.CreatedAt = Now();
  build.Commit = std::move(*commit);
  build.Branch = branch;
  build.BuildPath = build_path;
  build.ArtifactPath = JoinPath(config.DataDir, build.Slug);
  return build;
}

Status Run(const BuildContext& ctx, const std::shared_ptr<const Build>& build,
           const StopSignal& stop) {
  std::shared_ptr<const Build> started = ctx.log.Start(build->ID);
  if (!started) started = build;
  const Commit commit = started->Commit.value_or(Commit{});

  // The buffer belongs to this run alone; the copy on standard output lets
  // the operator watch builds as they go.
  std::string output;
  auto sink = [&output](std::string_view chunk) {
    output.append(chunk);
    writeStdout(chunk);
  };
  LogInfo("starting build " + CommitLine(commit));
  LogInfo("build path " + started->BuildPath);

  Command make{{"make", std::string(k_artifacts_name)},
               started->BuildPath,
               {},
               "kilnyard-" + std::to_string(started->ID)};
  auto exit = ctx.runner.Run(make, sink, stop);

  if (!exit || !exit->Success()) {
    const std::string error = exit ? DescribeExit(*exit) : exit.error();
    LogError("build failed " + error);
    LogError("failed build output:\n" + output);
    // -1 when make has no exit status: it never started, or a signal ended it.
    finish(ctx, *started, exit ? exit->code : -1, output);
    return Error{error};
  }
  relocateArtifacts(ctx.config.DataDir, started->BuildPath, started->Slug);
  finish(ctx, *started, 0, output);
  return Ok();
}

Status cleanup(const Build& build) {
  LogInfo("running cleanup on build " + (build.Commit ? CommitLine(*build.Commit) : "{}"));
  const std::string work_dir = DirName(build.BuildPath);
  std::error_code ec;
  std::filesystem::remove_all(work_dir, ec);
  if (ec) return SysError("remove", work_dir, ec.value());
  return Ok();
}

}  // namespace kilnyard
