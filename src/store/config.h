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
  // Shared with the forges that call /hooks/push; empty turns the route off.
  std::string WebhookSecret;
  std::vector<std::string> TestCommands;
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
