// Shell completion scripts generated from the command tree: bash, and zsh
// through its bash compatibility layer.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kilnyard {

// What the parser's tree does not say: the values offered for a subcommand's
// positional argument, by subcommand name. An option whose type name is
// "FILE" completes file names; other options that take a value complete
// nothing.
struct CompletionHints {
  std::map<std::string, std::vector<std::string>> positional;
};

// A bash script that registers completion for `app`: subcommands, then each
// command's long flags (each offered until it has been given), the
// positional values of `hints` (until one is given), and file names after
// FILE options.
std::string BashCompletion(const CLI::App& app, const CompletionHints& hints);

// The same completion for zsh, loaded through bashcompinit.
std::string ZshCompletion(const CLI::App& app, const CompletionHints& hints);

}  // namespace kilnyard
