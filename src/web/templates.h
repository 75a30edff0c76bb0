// The built-in template texts: pages, the default install and test scripts,
// and the OpenRC service script.
#pragma once

#include <string_view>

namespace kilnyard {

// The pages, rendered in HTML mode: "index.html" with IndexPageData, "build.html"
// with a Build.
extern const std::string_view index_tpl;
extern const std::string_view build_tpl;
// "history.html" with HistoryPageData.
extern const std::string_view history_tpl;

extern const std::string_view k_default_install_tpl;
extern const std::string_view k_default_test_tpl;
extern const std::string_view service_tpl;

}  // namespace kilnyard
