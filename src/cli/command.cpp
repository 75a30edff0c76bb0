// The command tree and the start-up order: defaults, flags, configuration
// file, script templates, then the HTTP service.
#include "cli/command.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "cli/completion.h"
#include "cli/db.h"
#include "cli/janitor.h"
#include "cli/startup.h"
#include "cli/verify.h"
#include "runner/repo.h"
#include "store/config.h"
#include "util/log.h"
#include "util/paths.h"

namespace kilnyard {

// Builds the command tree over local variables, lets the parser fill them, then runs the command
// that was parsed. The prompt check comes first because git's arguments are not part of this tree.
// A parse error gives 1, help and version give 0, and verify, janitor and db return the result of
// their own functions.
int Execute(int argc, char** argv, std::string_view version) {
  // Started by git to answer a credential prompt, not by a person.
  if (std::optional<int> answered = AnswerGitPrompt(argc, argv)) return *answered;
  Config config = DefaultConfig();
  config.Token = RandomToken();
  const std::string version_line = "kilnyard " + std::string(version);

  CLI::App app{"self-hosting build and artifacts server", "kilnyard"};
  app.fallthrough();  // --addr is accepted after any subcommand as well
  // The minimum of 0 lets a bare "kilnyard" reach the help text at the end; the maximum of 1 means
  // that at most one of the parsed() tests for top-level commands below can hold.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", version_line, "print the version and exit");
  // The option is bound to the field, and capture_default_str reads its value at this point for
  // the help text, so the defaults must already be set.
  app.add_option("--addr", config.Addr, "server bind address")
      ->capture_default_str()
      ->type_name("ADDR");

  CLI::App* start = app.add_subcommand("start", "start the server");
  // start, db export and db import write to the same ConfigPath. They can't clash, since only one
  // of them can be parsed in a run.
  start->add_option("--config", config.ConfigPath, "set path to configuration file")
      ->capture_default_str()
      ->type_name("FILE");

  const std::vector<std::string> shells{"bash", "zsh"};
  std::string shell;
  CLI::App* completion =
      app.add_subcommand("completion", "print a shell completion script (bash or zsh)");
  // The shell is optional and the check applies only to a word that is given. Without one, shell
  // stays empty and the bash script is printed.
  completion->add_option("shell", shell, "bash or zsh")->check(CLI::IsMember(shells));

  CLI::App* version_cmd = app.add_subcommand("version", "print the version");

  VerifyOptions verify_options;
  CLI::App* verify = app.add_subcommand(
      "verify", "check a build's artifacts, signatures and provenance as served by a server");
  verify->add_option("--server", verify_options.server, "the server's URL (http:// or https://)")
      ->required()
      ->type_name("URL");
  verify->add_option("--build", verify_options.build, "the build's ID")
      ->required()
      ->type_name("ID");
  verify
      ->add_option("--allowed-signers", verify_options.allowed_signers,
                   "trust the keys of this allowed_signers file (default: the server's, this once)")
      ->type_name("FILE");
  verify
      ->add_option("--identity", verify_options.identity,
                   "the signer's name in that file (default: the one the server states)")
      ->type_name("NAME");

  // The server runs the janitor itself; by hand it only tells.
  Config janitor_config = config;
  CLI::App* janitor =
      app.add_subcommand("janitor", "list the artifacts the janitor would remove now");
  bool dry_run = false;
  // Because the flag is required, leaving it out is already a parse error, and the value of
  // dry_run need not be read afterwards.
  janitor->add_flag("--dry-run", dry_run, "only list them (required)")->required();
  janitor->add_option("--config", janitor_config.ConfigPath, "set path to configuration file")
      ->capture_default_str()
      ->type_name("FILE");
  CLI::App* db = app.add_subcommand("db", "move the build history between stores as db.json text");
  // Exactly one of the two is needed, which is why the dispatch below can take "not export" to
  // mean import.
  db->require_subcommand(1);
  CLI::App* db_export =
      db->add_subcommand("export", "write the build history to standard output as db.json text");
  db_export->add_option("--config", config.ConfigPath, "set path to configuration file")
      ->capture_default_str()
      ->type_name("FILE");
  std::string db_file;
  CLI::App* db_import =
      db->add_subcommand("import", "fill an empty database with the builds of a db.json file");
  db_import->add_option("file", db_file, "the db.json text to read")->required();
  db_import->add_option("--config", config.ConfigPath, "set path to configuration file")
      ->capture_default_str()
      ->type_name("FILE");

  std::string topic;
  CLI::App* help = app.add_subcommand("help", "show help for kilnyard or one of its commands");
  std::vector<std::string> commands;
  // An empty filter returns the registered subcommands, parsed or not. This has to follow the last
  // add_subcommand on the root, or a command would be missing from the list; help itself is
  // included, but export and import are not, as they belong to db.
  for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
  // IsMember takes its own copy of the list, so commands must be filled before this line. The
  // check also ensures that get_subcommand finds the topic later instead of throwing.
  help->add_option("command", topic, "the command to explain")->check(CLI::IsMember(commands));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser also throws for --help and --version, with code 0; exit prints the text or the
    // error. Its other codes, such as 106 for a missing required option, are reduced to 1.
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }

  if (start->parsed()) {
    ScriptTemplates scripts = RunStartHook(config);
    RunStartAction(config, std::move(scripts), std::string(version));
  }
  if (completion->parsed()) {
    // The words for db are written out by hand, so a new db subcommand has to be added here too,
    // while those for help follow the command tree.
    const CompletionHints hints{
        {{"completion", shells}, {"db", {"export", "import"}}, {"help", commands}}};
    std::cout << (shell == "zsh" ? ZshCompletion(app, hints) : BashCompletion(app, hints));
    return 0;
  }
  if (verify->parsed()) {
    // As the install script: a reader's credentials, when the server wants them.
    if (const char* auth = std::getenv("KILNYARD_AUTH")) verify_options.authorization = auth;
    return RunVerify(verify_options, std::cout, std::cerr);
  }
  if (janitor->parsed()) return RunJanitorDryRun(janitor_config, std::cout, std::cerr);
  if (db->parsed()) {
    // The file can be read only after parsing, when ConfigPath is known. A failure ends the run
    // before an export or import begins.
    if (!ReadDbConfig(config, config.ConfigPath, std::cerr)) return 1;
    return db_export->parsed() ? RunDbExport(config, std::cerr)
                               : RunDbImport(config, db_file, std::cerr);
  }
  if (version_cmd->parsed()) {
    std::cout << version_line << "\n";
    return 0;
  }
  // The root's help() shows the parsed subcommand's (help's own): ask the
  // formatter for the wanted command by name instead, as --help shows it.
  const CLI::App* shown = help->parsed() && !topic.empty() ? app.get_subcommand(topic) : &app;
  // For "help db" this gives "kilnyard db"; without a topic, or without a command at all, it is
  // just "kilnyard".
  const std::string name = shown == &app ? app.get_name() : app.get_name() + " " + topic;
  std::cout << app.get_formatter()->make_help(shown, name, CLI::AppFormatMode::Normal);
  return 0;
}

}  // namespace kilnyard
