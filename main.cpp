#include "cli/command.h"

namespace kilnyard {
// Defined in the file that the build generates from `git describe`.
extern const char k_build_version[];
}  // namespace kilnyard

int main(int argc, char** argv) { return kilnyard::Execute(argc, argv, kilnyard::k_build_version); }
