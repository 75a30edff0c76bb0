// The db command: the build history as db.json text, out of whichever store
// the configuration names and into an empty one.
#pragma once

#include <ostream>
#include <string>

#include "store/config.h"

namespace kilnyard {

// Write the history of the store `config` names to standard output exactly as
// the JSON store writes db.json; errors go to `err`. Returns the exit code.
int RunDbExport(const Config& config, std::ostream& err);

// Fill the empty store `config` names with the builds of the db.json text in
// `file`; refused when the store holds any build. Returns the exit code.
int RunDbImport(const Config& config, const std::string& file, std::ostream& err);

// Overlay the configuration file `path` on `config` when it exists, without
// creating it; false (and the reason in `err`) when it cannot be read.
bool ReadDbConfig(Config& config, const std::string& path, std::ostream& err);

}  // namespace kilnyard
