// The command tree: the root command with its persistent --addr flag and the
// start command with its start hook and action.
#pragma once

namespace kilnyard {

// Parse the process arguments and run the chosen command. Parser errors exit
// with status 1.
int Execute(int argc, char** argv);

}  // namespace kilnyard
