// The configuration record, its defaults and its file form.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kilnyard {

struct Config {
  std::string Addr;
  std::string RepoLocator;
  std::string RepoName;
  std::string DataDir;
  bool Cleanup = true;
  std::string Token;
  std::vector<std::string> TestCommands;
  // What runs make: "local" (a child of the server) or "slurm" (a job on a
  // Slurm cluster through srun).
  std::string Runner;
  // Extra srun options, one argument each, for Runner "slurm".
  std::vector<std::string> SlurmArgs;
  // Where the configuration was read from; never stored in the file itself.
  std::string ConfigPath;
};

// The built-in defaults, with an empty token.
Config DefaultConfig();

// 16 bytes from the kernel's CSPRNG as 32 lowercase hex digits.
std::string RandomToken();

// The file form of `config`: fixed key order, two-space indent, no final
// newline.
std::string EncodeConfig(const Config& config);

// Overlay the first JSON value of `text` onto `config`: keys match without
// regard to case (an exact match wins), unknown keys are ignored, absent keys
// leave fields untouched.
Status DecodeConfig(std::string_view text, Config& config);

}  // namespace kilnyard
