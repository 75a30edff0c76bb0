// The built-in template texts: pages, the default install and test scripts,
// and the OpenRC service script.
#pragma once

#include <string_view>

namespace kilnyard {

extern const std::string_view k_default_install_tpl;
extern const std::string_view k_default_test_tpl;
extern const std::string_view service_tpl;

}  // namespace kilnyard
