// Slash-separated path helpers. The one place that cleans and joins paths.
#pragma once

#include <string>
#include <string_view>

namespace kilnyard {

// Lexically clean `path`: repeated slashes and "." elements removed, ".."
// resolved against the element before it (".." at the root stays the root).
// An empty result becomes ".".
std::string CleanPath(std::string_view path);

// `base` and `elem` joined with "/" and cleaned. An empty `base` yields `elem`.
std::string JoinPath(std::string_view base, std::string_view elem);

// Everything before the last slash, cleaned; "." when `path` has no slash.
std::string DirName(std::string_view path);

}  // namespace kilnyard
