#include "support/fixture_repo.h"

#include <fstream>
#include <stdexcept>

#include "support/server.h"

namespace kilnyard::testing {
namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Replaces the whole file. The parent directory must exist, because an ofstream doesn't create
// one.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// With names and dates pinned, the same content, message and parent give the same commit hash on
// every run. Commits can't be ordered by date, since they share one.
std::vector<std::string> FixtureGitEnv() {
  return {
      std::string("GIT_AUTHOR_NAME=") + k_fixture_author,
      "GIT_AUTHOR_EMAIL=fixture@example.com",
      std::string("GIT_AUTHOR_DATE=") + k_fixture_date,
      "GIT_COMMITTER_NAME=Fixture Committer",
      "GIT_COMMITTER_EMAIL=committer@example.com",
      std::string("GIT_COMMITTER_DATE=") + k_fixture_date,
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_TERMINAL_PROMPT=0",
  };
}

std::string Git(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // RunCommand mixes standard output and error, so git's own complaint ends up in the exception
  // text.
  CommandResult result = RunCommand(argv, cwd, FixtureGitEnv());
  if (result.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + result.output);
  }
  return trim(result.output);
}

// The text goes inside single quotes in a recipe, so it can't hold a single quote, and a dollar
// sign meant for the shell must be doubled for make. Each recipe line needs its leading tab.
std::string FixtureMakefile(const std::string& message, const std::string& content,
                            const std::string& before) {
  std::string makefile = "kilnyard-artifacts:\n\t@echo '" + message + "'\n";
  if (!before.empty()) makefile += "\t" + before + "\n";
  if (!content.empty()) {
    makefile += "\tmkdir -p kilnyard-artifacts\n";
    makefile += "\tprintf '%s\\n' '" + content + "' > kilnyard-artifacts/" +
                std::string(k_fixture_artifact) + "\n";
  }
  return makefile;
}

std::string FixtureRepo::Tip(const std::string& branch) const {
  return Git({"-C", bare, "rev-parse", "refs/heads/" + branch});
}

std::string FixtureRepo::Commit(const std::string& branch,
                                const std::map<std::string, std::string>& files,
                                const std::string& message) const {
  // Calls RunCommand directly because a missing branch is an ordinary answer here, while Git()
  // would throw.
  const bool exists =
      RunCommand({"git", "-C", work, "rev-parse", "--verify", "-q", "refs/heads/" + branch}, ".",
                 FixtureGitEnv())
          .status == 0;
  if (exists) {
    Git({"-C", work, "checkout", "-q", branch});
  } else {
    Git({"-C", work, "checkout", "-q", "-b", branch, "main"});
  }
  for (const auto& [path, content] : files) writeFile(work + "/" + path, content);
  Git({"-C", work, "add", "-A"});
  // Verbatim cleanup keeps blank lines and the final newline as given. The commit fails, and Git()
  // throws, when the files leave the branch unchanged.
  Git({"-C", work, "commit", "-q", "--cleanup=verbatim", "-m", message});
  Git({"-C", work, "push", "-q", "origin", branch});
  // Read before the checkout below moves HEAD to main.
  std::string hash = Git({"-C", work, "rev-parse", "HEAD"});
  Git({"-C", work, "checkout", "-q", "main"});
  return hash;
}

FixtureRepo MakeFixtureRepo(const std::string& dir) {
  FixtureRepo repo;
  repo.bare = dir + "/repo.git";
  repo.work = dir + "/work";
  repo.url = "file://" + repo.bare;
  Git({"init", "-q", "--bare", "-b", "main", repo.bare});
  Git({"init", "-q", "-b", "main", repo.work});
  Git({"-C", repo.work, "remote", "add", "origin", repo.bare});

  const std::string main_makefile = FixtureMakefile("building main <b>&", "main");
  // The first commit is made by hand: Commit() would try to branch from main, which has no commit
  // yet.
  writeFile(repo.work + "/README", "fixture\n");
  Git({"-C", repo.work, "add", "-A"});
  Git({"-C", repo.work, "commit", "-q", "-m", "initial"});
  Git({"-C", repo.work, "push", "-q", "origin", "main"});
  repo.Commit("main", {{"Makefile", main_makefile}}, "second\n");
  repo.Commit("main", {{"README", "fixture, third commit\n"}}, k_fixture_main_message);

  repo.Commit("topic", {{"Makefile", FixtureMakefile("building topic", "topic")}}, "topic\n");
  repo.Commit("feature/x", {{"Makefile", FixtureMakefile("building feature/x", "feature/x")}},
              "feature/x\n");
  // With empty content no artifact lines are written, and the recipe ends at the failing command.
  repo.Commit("fail", {{"Makefile", FixtureMakefile("about to fail <&>", "", "@exit 2")}},
              "fail\n");
  repo.Commit("noartifacts", {{"Makefile", FixtureMakefile("nothing to publish", "")}},
              "noartifacts\n");
  repo.Commit("slow", {{"Makefile", FixtureMakefile("building slow", "slow", "@sleep 0.3")}},
              "slow\n");
  // Make turns each $$ into a single $ for the shell but expands $(TICKS) itself. The ?= lets a
  // value from the environment win over 50.
  repo.Commit(
      "ticker",
      {{"Makefile", "TICKS ?= 50\n" + FixtureMakefile("building ticker", "ticker",
                                                      "@i=0; while [ $$i -lt $(TICKS) ]; do "
                                                      "i=$$((i+1)); echo tick $$i; "
                                                      "sleep 0.1; done")}},
      "ticker\n");
  // Each line is 24 characters plus the newline that yes adds. The pipeline's status is that of
  // head, so yes being cut off doesn't fail the recipe.
  repo.Commit(
      "flood",
      {{"Makefile", FixtureMakefile("building flood", "flood",
                                    "@sleep 0.5; i=0; while [ $$i -lt 25 ]; do i=$$((i+1)); "
                                    "yes 'flood line of 25 bytes..' | head -n 4000; "
                                    "sleep 0.05; done")}},
      "flood\n");
  return repo;
}

}  // namespace kilnyard::testing
