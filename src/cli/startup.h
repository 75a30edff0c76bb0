// The start hook and start action of the start command.
#pragma once

#include <string>

namespace kilnyard {

// Load the configuration file, then the script templates beside it.
void RunStartHook();

// Serve until the listener fails; returns that error's text.
std::string RunStartAction();

}  // namespace kilnyard
