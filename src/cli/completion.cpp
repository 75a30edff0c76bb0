// Shell completion scripts generated from the command tree.
#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>

namespace kilnyard {
namespace {

// The long flags of one command, each once, and which of them take a value.
struct Flags {
  // Kept in the order of the add calls, because the script lists a command's flags in this order.
  std::vector<std::string> names;
  // Sorted sets, which std::set_difference in BashCompletion relies on for both this one and
  // files.
  std::set<std::string> valued;
  std::set<std::string> files;

  void add(const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
      for (const std::string& lname : opt->get_lnames()) {
        const std::string name = "--" + lname;
        // A name already present is skipped whole, so the option added first also decides whether
        // the name counts as valued or as a file flag. A --help declared by both a subcommand and
        // the root is therefore listed once.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        // Flags expect no value at all.
        if (opt->get_expected_max() > 0) valued.insert(name);
        if (opt->get_type_name() == "FILE") files.insert(name);
      }
    }
  }
};

// `words` with `sep` between them: a word list, or case alternatives.
template <class Words>
std::string join(const Words& words, std::string_view sep = " ") {
  std::string out;
  for (const std::string& w : words) {
    // The separator goes before every word but the first, so no trailing "|" can turn up in a case
    // pattern.
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

}  // namespace

std::string BashCompletion(const CLI::App& app, const CompletionHints& hints) {
  const std::string& name = app.get_name();
  Flags root;
  root.add(app);
  std::vector<std::string> commands;
  // Every flag that takes a value, in any command: its value is skipped when
  // looking for the subcommand, and it completes as its kind says.
  Flags all = root;
  std::string cases;
  // An empty filter makes CLI11 return all defined subcommands; the overload without an argument
  // would return just those parsed on this run.
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands.push_back(sub->get_name());
    // Flags of the root are accepted after a subcommand too (fallthrough).
    Flags flags;
    flags.add(*sub);
    flags.add(app);
    all.add(*sub);
    auto choices = hints.positional.find(sub->get_name());
    // One shell case arm per subcommand, such as `help) flags="--help --addr" choices="start
    // version" ;;`. A subcommand without a hint gets empty choices.
    cases += "    " + sub->get_name() + ") flags=\"" + join(flags.names) + "\" choices=\"" +
             (choices == hints.positional.end() ? "" : join(choices->second)) + "\" ;;\n";
  }
  const std::string file_flags = join(all.files, "|");
  std::set<std::string> other_valued;
  std::set_difference(all.valued.begin(), all.valued.end(), all.files.begin(), all.files.end(),
                      std::inserter(other_valued, other_valued.end()));
  const std::string valued = join(all.valued, "|");

  // Bash splits words at "=", so with the cursor on the value in `--flag=value` the previous word
  // is "=". The script then looks one word further back to find the flag itself.
  std::string out = "# bash completion for " + name +
                    "; zsh uses it through bashcompinit.\n"
                    "_" +
                    name +
                    "() {\n"
                    "  local cur prev cmd word seen flags choices opts i\n"
                    "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                    "  prev=\"\"\n"
                    "  [ \"$COMP_CWORD\" -gt 0 ] && prev=\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                    "  # --flag=value comes split at the \"=\".\n"
                    "  if [ \"$prev\" = \"=\" ] && [ \"$COMP_CWORD\" -gt 1 ]; then\n"
                    "    prev=\"${COMP_WORDS[COMP_CWORD - 2]}\"\n"
                    "  fi\n"
                    "  case \"$prev\" in\n";
  // Each generated arm is left out when its list is empty: a case arm with no pattern is a shell
  // syntax error, and the whole script would fail to load.
  if (!file_flags.empty()) {
    out += "    " + file_flags +
           ")\n"
           "      if type compopt >/dev/null 2>&1; then compopt -o filenames 2>/dev/null; fi\n"
           "      COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "      return 0 ;;\n";
  }
  if (!other_valued.empty()) {
    out += "    " + join(other_valued, "|") +
           ")\n"
           "      COMPREPLY=()\n"
           "      return 0 ;;\n";
  }
  // seen starts with a space and gets one after each word, so the later test for " word " matches
  // whole words, and --add is not taken for --addr.
  out +=
      "  esac\n"
      "  # The subcommand, and every other word given so far.\n"
      "  cmd=\"\"\n"
      "  seen=\" \"\n"
      "  i=1\n"
      "  while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n"
      "    word=\"${COMP_WORDS[i]}\"\n"
      "    case \"$word\" in\n";
  // Steps over the value so that it cannot be mistaken for the subcommand. For `--addr = x start`
  // from i=1, the arm moves i to 2, sees "=" and moves to 3, and the common increment lands on
  // start at 4.
  if (!valued.empty()) {
    out += "      " + valued +
           ")\n"
           "        seen=\"$seen$word \"\n"
           "        i=$((i + 1))\n"
           "        [ \"${COMP_WORDS[i]}\" = \"=\" ] && i=$((i + 1)) ;;\n";
  }
  // The first command name becomes cmd and later ones count as seen, so after `help start` the
  // choices of help are used up.
  if (!commands.empty()) {
    out += "      " + join(commands, "|") +
           ")\n"
           "        if [ -z \"$cmd\" ]; then cmd=\"$word\"; else seen=\"$seen$word \"; fi ;;\n";
  }
  // With no subcommand found, the last arm offers the root's flags and takes the command names as
  // its choices.
  out +=
      "      *) seen=\"$seen$word \" ;;\n"
      "    esac\n"
      "    i=$((i + 1))\n"
      "  done\n"
      "  case \"$cmd\" in\n" +
      cases + "    *) flags=\"" + join(root.names) + "\" choices=\"" + join(commands) +
      "\" ;;\n"
      "  esac\n"
      "  # A positional argument takes one of its choices; flags are given once.\n"
      "  for word in $choices; do\n"
      "    case \"$seen\" in *\" $word \"*) choices=\"\"; break ;; esac\n"
      "  done\n"
      "  opts=\"$choices\"\n"
      "  for word in $flags; do\n"
      "    case \"$seen\" in *\" $word \"*) ;; *) opts=\"$opts $word\" ;; esac\n"
      "  done\n"
      "  COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      "}\n"
      "complete -F _" +
      name + " " + name + "\n";
  return out;
}

// The order of the preamble matters: bashcompinit supplies the `complete` that the bash script
// calls at its end, and it builds on compdef, so compinit runs first unless compdef is already
// defined.
std::string ZshCompletion(const CLI::App& app, const CompletionHints& hints) {
  return "#compdef " + app.get_name() +
         "\n"
         "# Load with: source <(" +
         app.get_name() +
         " completion zsh)\n"
         "(( $+functions[compdef] )) || { autoload -U +X compinit && compinit; }\n"
         "autoload -U +X bashcompinit && bashcompinit\n" +
         BashCompletion(app, hints);
}

}  // namespace kilnyard
