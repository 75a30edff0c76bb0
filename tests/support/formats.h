// Independent judges of our output formats: Debian's python3 with its XML
// parser and the Prometheus client's exposition parser, run as child
// processes on a file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "util/result.h"

namespace kilnyard::testing {

// Debian's interpreter, where install-deps puts its python3-* packages.
inline constexpr const char* k_system_python = "/usr/bin/python3";

// Ok when `xml` is a well-formed XML document; else the parser's message.
Status CheckXml(const std::string& xml);

// `text` parsed as the Prometheus text format: an array of samples, each
// {"family", "type", "name", "labels": {...}, "value"}; or the parser's
// message.
Result<nlohmann::json> ParsePrometheus(const std::string& text);

}  // namespace kilnyard::testing
