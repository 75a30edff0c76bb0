// The configuration file at start-up: created from the current values when
// missing, then overlaid on them.
#pragma once

#include <string>

#include "store/config.h"
#include "util/result.h"

namespace kilnyard {

// Load `path` into `config`, creating the file from `config` when it cannot
// be examined. Exits the process on failure.
void LoadConfig(Config& config, const std::string& path);

// Write `config` to `path` (mode 0600).
Status SaveConfig(const Config& config, const std::string& path);

}  // namespace kilnyard
