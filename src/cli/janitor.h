// `kilnyard janitor --dry-run`: what the server's janitor would remove now.
#pragma once

#include <ostream>

#include "store/config.h"

namespace kilnyard {

// Read the configuration file at `config`.ConfigPath over `config` and the
// build log in its DataDir, changing nothing (neither file is created), and
// list on `out` the builds whose artifacts would expire and the directories
// that would go. Errors go to `err`; returns the exit status.
int RunJanitorDryRun(Config config, std::ostream& out, std::ostream& err);

}  // namespace kilnyard
