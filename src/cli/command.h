// The command tree: the root command with its persistent --addr flag, the
// start command with its start hook and action, and the completion, help and
// version commands.
#pragma once

#include <string_view>

namespace kilnyard {

// Parse the process arguments and run the chosen command; `version` is what
// `kilnyard version` prints. Parser errors exit with status 1.
int Execute(int argc, char** argv, std::string_view version);

}  // namespace kilnyard
