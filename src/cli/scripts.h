// The install.sh and test.sh template files beside the configuration file:
// created from the current texts when missing, read whole at start-up.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kilnyard {

// Read the template file at `path` into `text`, writing `text` there first
// when the file is missing. Exits the process on failure.
void LoadInstallSh(const std::string& path, std::string& text);
Status SaveInstallSh(const std::string& path, std::string_view text);
void LoadTestSh(const std::string& path, std::string& text);
Status SaveTestSh(const std::string& path, std::string_view text);

}  // namespace kilnyard
