// The command line of the real binary: help, version, and the completion
// scripts run in real bash and zsh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fixture_repo.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  std::sort(out.begin(), out.end());
  return out;
}

bool hasProgram(const std::string& name) {
  return RunCommand({"sh", "-c", "command -v \"$1\"", "sh", name}).status == 0;
}

TEST(CommandLine, HelpForEveryCommand) {
  TempDir dir;
  const auto root = RunCommand({KilnyardBinary(), "--help"}, dir.path());
  ASSERT_EQ(root.status, 0);
  EXPECT_EQ(RunCommand({KilnyardBinary(), "help"}, dir.path()).output, root.output);
  for (const char* command : {"start", "completion", "version", "janitor", "help"}) {
    EXPECT_NE(root.output.find(command), std::string::npos) << command;
    const auto asked = RunCommand({KilnyardBinary(), "help", command}, dir.path());
    EXPECT_EQ(asked.status, 0) << command;
    EXPECT_EQ(asked.output, RunCommand({KilnyardBinary(), command, "--help"}, dir.path()).output)
        << command;
    EXPECT_NE(asked.output.find(std::string("Usage: kilnyard ") + command), std::string::npos)
        << asked.output;
  }
  EXPECT_NE(RunCommand({KilnyardBinary(), "help", "start"}, dir.path()).output.find("--config"),
            std::string::npos);
  EXPECT_EQ(RunCommand({KilnyardBinary(), "help", "nosuchcommand"}, dir.path()).status, 1);
}

TEST(CommandLine, VersionEverywhere) {
  TempDir dir;
  const auto version = RunCommand({KilnyardBinary(), "version"}, dir.path());
  ASSERT_EQ(version.status, 0);
  EXPECT_EQ(RunCommand({KilnyardBinary(), "--version"}, dir.path()).output, version.output);
  std::smatch m;
  const std::regex form("kilnyard (\\S+)\n");
  ASSERT_TRUE(std::regex_match(version.output, m, form)) << version.output;
  const std::string v = m[1];
  // Built from a checkout: the version names its commit (a later edit or
  // commit may have moved on since the build).
  if (Exists(SourceDir() + "/.git")) {
    EXPECT_NE(v, "unknown");
  }

  ServerProcess server(dir.path(), {"start", "--addr", "127.0.0.1:0"});
  auto port = server.WaitListening();
  ASSERT_TRUE(port) << server.Stderr();
  EXPECT_NE(server.Stderr().find("info kilnyard starting on 127.0.0.1:0 (version " + v + ")"),
            std::string::npos)
      << server.Stderr();
  const HttpReply index = HttpRequest(*port, "GET", "/", {{"Host", "x"}});
  EXPECT_NE(index.body.find("<footer><small>kilnyard " + v + " | "), std::string::npos);
}

// The build's version script: the commit of a checkout, "-dirty" for
// uncommitted changes, and "unknown" outside a checkout or below its top.
TEST(CommandLine, VersionScript) {
  TempDir dir;
  const std::string repo = dir.path() + "/repo";
  ASSERT_EQ(mkdir(repo.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((repo + "/sub").c_str(), 0755), 0);
  Git({"init", "-q", "-b", "main"}, repo);
  ASSERT_TRUE(WriteFile(repo + "/sub/a.txt", "a\n", 0644));
  Git({"add", "."}, repo);
  Git({"commit", "-q", "-m", "one"}, repo);
  const std::string hash = Git({"rev-parse", "--short=12", "HEAD"}, repo);

  auto versionOf = [&](const std::string& source) {
    const std::string out = dir.path() + "/version.cpp";
    auto run = RunCommand({"cmake", "-DSOURCE_DIR=" + source, "-DOUTPUT=" + out, "-P",
                           SourceDir() + "/cmake/version.cmake"},
                          dir.path(), FixtureGitEnv());
    EXPECT_EQ(run.status, 0) << run.output;
    std::smatch m;
    Result<std::string> read = ReadFile(out);
    const std::string text = read ? *read : read.error();
    return std::regex_search(text, m, std::regex("k_build_version\\[\\] = \"([^\"]*)\""))
               ? std::string(m[1])
               : "no version in: " + text;
  };
  EXPECT_EQ(versionOf(repo), hash);
  ASSERT_TRUE(WriteFile(repo + "/sub/a.txt", "changed\n", 0644));
  EXPECT_EQ(versionOf(repo), hash + "-dirty");
  EXPECT_EQ(versionOf(repo + "/sub"), "unknown");
  EXPECT_EQ(versionOf(dir.path()), "unknown");
}

// Completion cases: the words typed so far (the last one being completed),
// and what must be offered, in any order, each once.
struct CompletionCase {
  std::string typed;
  std::string offered;
};

// Fixture files for file name completion.
void makeCompletionFixture(const std::string& dir) {
  ASSERT_TRUE(WriteFile(dir + "/conf.json", "{}", 0644));
  ASSERT_TRUE(WriteFile(dir + "/notes.txt", "", 0644));
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
}

TEST(CommandLine, BashCompletion) {
  if (!hasProgram("bash")) GTEST_SKIP() << "bash is not installed";
  TempDir dir;
  makeCompletionFixture(dir.path());
  const CompletionCase cases[] = {
      {"", "start completion version verify janitor db help --addr --help --version"},
      {"st", "start"},
      {"start ", "--config --addr --help --version"},
      {"start --config ", "conf.json notes.txt sub"},
      {"start --config co", "conf.json"},
      {"start --config=co", "conf.json"},
      {"start --config conf.json ", "--addr --help --version"},
      {"--addr 127.0.0.1:0 start --", "--config --help --version"},
      {"--addr ", ""},
      {"completion ", "bash zsh --addr --help --version"},
      {"completion bash ", "--addr --help --version"},
      {"db ", "export import --addr --help --version"},
      {"help ", "start completion version verify janitor db help --addr --help --version"},
      {"help start ", "--addr --help --version"},
  };
  // Each case as bash itself splits the line: COMP_WORDS and COMP_CWORD set
  // the way readline does (":" and "=" are word breaks), then the function
  // that `complete -p` names.
  std::string script =
      "source <(\"$1\" completion bash) || exit 1\n"
      "line=$(complete -p kilnyard) || exit 1\n"
      "fn=${line#*-F }; fn=${fn%% *}\n"
      "run() {\n"
      "  local line=\"kilnyard $1\"\n"
      "  COMP_LINE=$line; COMP_POINT=${#line}\n"
      "  COMP_WORDS=(); local word=\"\" c i\n"
      "  for ((i = 0; i < ${#line}; i++)); do\n"
      "    c=${line:i:1}\n"
      "    case \"$c\" in\n"
      "      ' ') [ -n \"$word\" ] && COMP_WORDS+=(\"$word\"); word=\"\" ;;\n"
      "      [:=]) [ -n \"$word\" ] && COMP_WORDS+=(\"$word\"); COMP_WORDS+=(\"$c\"); word=\"\" "
      ";;\n"
      "      *) word+=$c ;;\n"
      "    esac\n"
      "  done\n"
      "  COMP_WORDS+=(\"$word\")\n"
      "  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "  COMPREPLY=()\n"
      "  \"$fn\" kilnyard \"$word\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
      "  echo \"${COMPREPLY[*]}\"\n"
      "}\n";
  for (const CompletionCase& c : cases) script += "run '" + c.typed + "'\n";
  const auto run = RunCommand(
      {"bash", "--norc", "--noprofile", "-c", script, "bash", KilnyardBinary()}, dir.path());
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  for (const CompletionCase& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.typed << "\n" << run.output;
    EXPECT_EQ(words(line), words(c.offered)) << "kilnyard " << c.typed;
  }
}

// zsh completes through its own completion system, driven as a person would:
// keys typed into a terminal, the screen read back.
class TmuxShell {
 public:
  TmuxShell(const std::string& dir, const std::string& shell)
      : m_socket("kilnyard-test-" + std::to_string(getpid())), m_dir(dir) {
    auto run = tmux({"new-session", "-d", "-x", "150", "-y", "30", "env", "HOME=" + dir,
                     "ZDOTDIR=" + dir, "TERM=xterm", shell, "-f", "-i"});
    EXPECT_EQ(run.status, 0) << run.output;
  }
  ~TmuxShell() { tmux({"kill-server"}); }

  void Type(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // The screen once `pattern` shows on it, or what it showed after 10 s.
  std::string WaitFor(const std::regex& pattern) {
    std::string screen;
    for (int i = 0; i < 100; ++i) {
      screen = tmux({"capture-pane", "-p", "-t", "0"}).output;
      if (std::regex_search(screen, pattern)) break;
      std::this_thread::sleep_for(100ms);
    }
    return screen;
  }

 private:
  CommandResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", m_socket, "-f", "/dev/null"});
    return RunCommand(args, m_dir, {"TERM=xterm"});
  }
  std::string m_socket;
  std::string m_dir;
};

TEST(CommandLine, ZshCompletion) {
  if (!hasProgram("zsh") || !hasProgram("tmux")) GTEST_SKIP() << "zsh or tmux is not installed";
  TempDir dir;
  makeCompletionFixture(dir.path());
  ASSERT_TRUE(WriteFile(dir.path() + "/sub/kilnyard.zsh",
                        RunCommand({KilnyardBinary(), "completion", "zsh"}).output, 0644));
  TmuxShell zsh(dir.path(), "zsh");
  // compinit -u: the test's temporary home is not owned the way compaudit
  // wants it.
  zsh.Type(
      {"PS1='ready> '; autoload -U compinit && compinit -u && source ./sub/kilnyard.zsh", "Enter"});
  const std::regex prompt("^ready> *$", std::regex::multiline);
  const std::string started = zsh.WaitFor(prompt);
  ASSERT_TRUE(std::regex_search(started, prompt)) << started;

  struct Step {
    std::string typed;
    std::string screen;  // what must show once Tab is pressed
  };
  const Step steps[] = {
      // One match: completed on the line.
      {"kilnyard comp", "^ready> kilnyard completion *$"},
      // Several: listed below it, each once.
      {"kilnyard completion ", "bash +zsh"},
      {"kilnyard start --c", "^ready> kilnyard start --config *$"},
      {"kilnyard start --config co", "^ready> kilnyard start --config conf.json *$"},
  };
  for (const Step& step : steps) {
    zsh.Type({"C-u", step.typed, "Tab"});
    const std::regex want(step.screen, std::regex::multiline);
    const std::string screen = zsh.WaitFor(want);
    EXPECT_TRUE(std::regex_search(screen, want)) << step.typed << "\n" << screen;
    if (step.screen.find("bash") != std::string::npos) {
      EXPECT_EQ(screen.find("--help", screen.find("--help") + 1), std::string::npos) << screen;
    }
  }
}

}  // namespace
}  // namespace kilnyard::testing
