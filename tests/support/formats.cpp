/*
 * Checks text by handing it to a Python script in a child process and reading the exit status. The
 * input goes through a temporary file whose path is the script's first argument. A non-zero status
 * turns the script's output into the error.
 */
#include "support/formats.h"

#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

// Run the python `script` on a file holding `input`; its standard output
// and error, or an error with them when it fails.
Result<std::string> runOnFile(const std::string& script, const std::string& input) {
  // Stays in scope until the child has exited, so the input file is there while the script reads
  // it.
  TempDir dir;
  const std::string path = dir.path() + "/input";
  if (Status written = WriteFile(path, input, 0644); !written) return Error{written.error()};
  CommandResult run = RunCommand({k_system_python, "-c", script, path});
  if (run.status != 0) return Error{run.output};
  return run.output;
}

}  // namespace

Status CheckXml(const std::string& xml) {
  auto run = runOnFile("import sys, xml.etree.ElementTree as ET; ET.parse(sys.argv[1])", xml);
  if (!run) return Error{run.error()};
  return Ok();
}

Result<nlohmann::json> ParsePrometheus(const std::string& text) {
  static const char* k_script = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
samples = []
with open(sys.argv[1]) as f:
    for family in text_string_to_metric_families(f.read()):
        for s in family.samples:
            samples.append({"family": family.name, "type": family.type, "name": s.name,
                            "labels": s.labels, "value": s.value})
print(json.dumps(samples))
)";
  auto run = runOnFile(k_script, text);
  if (!run) return Error{run.error()};
  nlohmann::json parsed = nlohmann::json::parse(*run, nullptr, false);
  // Standard error is part of the output, so a stray warning beside the JSON also lands here as an
  // error.
  if (parsed.is_discarded()) return Error{"not JSON: " + *run};
  return parsed;
}

}  // namespace kilnyard::testing
