// The configuration record, its defaults and its file form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/fields.h"
#include "util/result.h"

namespace kilnyard {

inline constexpr int64_t k_default_keep_backups = 20;

// The kinds of reading that the key Public may leave open to anyone.
inline constexpr std::array<std::string_view, 7> k_read_kinds{
    "pages", "logs", "artifacts", "scripts", "api", "badge", "metrics"};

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
  // How many backups of db.json a save leaves, newest first; 0 keeps them
  // all. Absent from a file written by an earlier version: the default.
  int64_t KeepBackups = k_default_keep_backups;
  // Builds that run at once; 0 for no limit. Others wait in a queue.
  // DefaultConfig sets the number of cores.
  int64_t MaxBuilds = 0;
  // Builds that may wait for a slot; a trigger beyond it is refused.
  int64_t MaxQueued = 100;
  // Whether a newer build of a branch ends the older ones of that branch
  // still waiting (not those asked for at a given commit).
  bool CancelSuperseded = true;
  // How long a build may run ("45m", "1h30m"); empty for no limit.
  std::string BuildTimeout;
  // Bytes of a build's output kept in memory and in its record; 0 for no
  // limit.
  int64_t MaxOutput = int64_t{64} << 20;
  // Clients following builds' output at once, in all; 0 for no limit.
  int64_t MaxLiveReaders = 256;
  // What runs make: "local" (a child of the server) or "slurm" (a job on a
  // Slurm cluster through srun).
  std::string Runner;
  // Extra srun options, one argument each, for Runner "slurm".
  std::vector<std::string> SlurmArgs;
  // PEM files of the HTTPS certificate (with its chain) and its key; both
  // set: the server speaks TLS only. Both empty: plain HTTP.
  std::string TLSCert;
  std::string TLSKey;
  // What builds run in: "bwrap" (a sandbox that hides the server's files and
  // processes) or "none" (the server's own view and rights).
  std::string Sandbox;
  // Whether sandboxed builds reach the network.
  bool SandboxNetwork = true;
  // The account sandboxed builds run as when the server runs as root.
  std::string BuildUser;
  // What anyone may read without a reader's credentials: names from
  // k_read_kinds. Everything by default.
  std::vector<std::string> Public;
  // Readers: lines "name:crypt-hash" (bcrypt or SHA-crypt); read tokens:
  // lines "name:sha256-hex-of-token". Empty: none.
  std::string ReadersFile;
  std::string ReadTokensFile;
  // Opens /badge/ (and nothing else) when given as ?key=; empty: no key.
  std::string BadgeKey;
  // Where the configuration was read from; never stored in the file itself.
  std::string ConfigPath;
};

// The keys of the configuration file, in file order.
inline constexpr std::tuple k_config_fields{
    FieldOf<&Config::Addr>{"Addr"},
    FieldOf<&Config::RepoLocator>{"RepoLocator"},
    FieldOf<&Config::RepoName>{"RepoName"},
    FieldOf<&Config::DataDir>{"DataDir"},
    FieldOf<&Config::Cleanup>{"Cleanup"},
    FieldOf<&Config::Token>{"Token"},
    FieldOf<&Config::WebhookSecret>{"WebhookSecret"},
    FieldOf<&Config::TestCommands>{"TestCommands"},
    FieldOf<&Config::KeepBackups>{"KeepBackups"},
    FieldOf<&Config::MaxBuilds>{"MaxBuilds"},
    FieldOf<&Config::MaxQueued>{"MaxQueued"},
    FieldOf<&Config::CancelSuperseded>{"CancelSuperseded"},
    FieldOf<&Config::BuildTimeout>{"BuildTimeout"},
    FieldOf<&Config::MaxOutput>{"MaxOutput"},
    FieldOf<&Config::MaxLiveReaders>{"MaxLiveReaders"},
    FieldOf<&Config::Runner>{"Runner"},
    FieldOf<&Config::SlurmArgs>{"SlurmArgs"},
    FieldOf<&Config::TLSCert>{"TLSCert"},
    FieldOf<&Config::TLSKey>{"TLSKey"},
    FieldOf<&Config::Sandbox>{"Sandbox"},
    FieldOf<&Config::SandboxNetwork>{"SandboxNetwork"},
    FieldOf<&Config::BuildUser>{"BuildUser"},
    FieldOf<&Config::Public>{"Public"},
    FieldOf<&Config::ReadersFile>{"ReadersFile"},
    FieldOf<&Config::ReadTokensFile>{"ReadTokensFile"},
    FieldOf<&Config::BadgeKey>{"BadgeKey"},
};
constexpr const auto& FieldsOf(const Config*) { return k_config_fields; }

// The built-in defaults, with an empty token.
Config DefaultConfig();

// 16 bytes from the kernel's CSPRNG as 32 lowercase hex digits.
std::string RandomToken();

// The file form of `config`: fixed key order, two-space indent, no final
// newline.
std::string EncodeConfig(const Config& config);

// Overlay the first JSON value of `text` onto `config`: keys match without
// regard to case (an exact match wins), unknown keys are ignored (and listed
// in `unknown_keys` when given), absent keys leave fields untouched. Negative
// limits and a BuildTimeout that is no duration are errors. A syntax error
// reads "line L, column C: " and what is wrong.
Status DecodeConfig(std::string_view text, Config& config,
                    std::vector<std::string>* unknown_keys = nullptr);

// The keys of the file, in file order.
std::vector<std::string_view> ConfigKeys();

// The known key nearest to the unknown `key` (a small edit distance, without
// regard to case, or one a prefix of the other); nullopt when none is near.
std::optional<std::string_view> NearestConfigKey(std::string_view key);

}  // namespace kilnyard
