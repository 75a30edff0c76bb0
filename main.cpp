#include "cli/command.h"

int main(int argc, char** argv) { return kilnyard::Execute(argc, argv); }
