// The start hook and start action of the start command.
#pragma once

#include "store/config.h"
#include "web/service.h"

namespace kilnyard {

// Load the configuration file into `config`, then the script templates
// beside it (the built-in defaults when the files are new).
ScriptTemplates RunStartHook(Config& config);

// Make the service from `config`, `scripts` and the program's `version`, and
// serve until something fails; then log it at fatal level and exit.
[[noreturn]] void RunStartAction(const Config& config, ScriptTemplates scripts,
                                 std::string version);

}  // namespace kilnyard
