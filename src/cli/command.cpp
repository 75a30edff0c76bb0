// The command tree and the start-up order: defaults, flags, configuration
// file, script templates, then the HTTP service.
#include "cli/command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/startup.h"
#include "runner/repo.h"
#include "store/config.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

std::string bashCompletion(const CLI::App& app) {
  std::string root_flags;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_lnames()) root_flags += " --" + name;
  }
  std::string cases;
  std::string commands;
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands += " " + sub->get_name();
    std::string flags = root_flags;
    for (const CLI::Option* opt : sub->get_options()) {
      for (const std::string& name : opt->get_lnames()) flags += " --" + name;
    }
    cases += "    " + sub->get_name() + ") opts=\"" + flags.substr(1) + "\" ;;\n";
  }
  const std::string name = app.get_name();
  return "# bash completion for " + name +
         "\n"
         "_" +
         name +
         "() {\n"
         "  local cur cmd opts i\n"
         "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  cmd=\"\"\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \"${COMP_WORDS[i]}\" in -*) ;; *) cmd=\"${COMP_WORDS[i]}\"; break ;; esac\n"
         "  done\n"
         "  case \"$cmd\" in\n" +
         cases + "    *) opts=\"" + commands.substr(1) + root_flags +
         "\" ;;\n"
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _" +
         name + " " + name + "\n";
}

std::string zshCompletion(const CLI::App& app) {
  return "#compdef " + app.get_name() +
         "\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         bashCompletion(app);
}

}  // namespace

int Execute(int argc, char** argv) {
  // Started by git to answer a credential prompt, not by a person.
  if (std::optional<int> answered = AnswerGitPrompt(argc, argv)) return *answered;
  Config config = DefaultConfig();
  config.Token = RandomToken();

  CLI::App app{"self-hosting build and artifacts server", "kilnyard"};
  app.fallthrough();  // --addr is accepted after any subcommand as well
  app.require_subcommand(0, 1);
  app.add_option("--addr", config.Addr, "server bind address")->capture_default_str();

  CLI::App* start = app.add_subcommand("start", "start the server");
  start->add_option("--config", config.ConfigPath, "set path to configuration file")
      ->capture_default_str();

  std::string shell;
  CLI::App* completion =
      app.add_subcommand("completion", "print a shell completion script (bash or zsh)");
  completion->add_option("shell", shell, "bash or zsh")->check(CLI::IsMember({"bash", "zsh"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }

  if (start->parsed()) {
    ScriptTemplates scripts = RunStartHook(config);
    RunStartAction(config, std::move(scripts));
  }
  if (completion->parsed()) {
    std::cout << (shell == "zsh" ? zshCompletion(app) : bashCompletion(app));
    return 0;
  }
  std::cout << app.help();
  return 0;
}

}  // namespace kilnyard
