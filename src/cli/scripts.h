// The install.sh and test.sh template files beside the configuration file:
// created from the built-in texts when missing, read whole at start-up.
#pragma once

#include <string>

#include "util/result.h"

namespace kilnyard {

// The live template texts: the built-in defaults until the start hook loads
// the files; only read afterwards.
extern std::string install_tpl;
extern std::string test_tpl;

void LoadInstallSh(const std::string& path);
Status SaveInstallSh(const std::string& path);
void LoadTestSh(const std::string& path);
Status SaveTestSh(const std::string& path);

}  // namespace kilnyard
