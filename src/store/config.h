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

// One entry of the key Schedules: build `Branch` whenever `Cron` fires in
// the zone `TZ` (the server's own when empty); with `OnlyIfChanged`, only
// when the branch's head is not the commit of its newest successful build.
struct Schedule {
  std::string Cron;
  std::string Branch;
  bool OnlyIfChanged = false;
  std::string TZ;
};

inline constexpr std::tuple k_schedule_fields{
    FieldOf<&Schedule::Cron>{"Cron"},
    FieldOf<&Schedule::Branch>{"Branch"},
    FieldOf<&Schedule::OnlyIfChanged>{"OnlyIfChanged"},
    FieldOf<&Schedule::TZ>{"TZ"},
};
constexpr const auto& FieldsOf(const Schedule*) { return k_schedule_fields; }
// The forges whose commit statuses ForgeStatus may name ("" for none).
inline constexpr std::array<std::string_view, 4> k_forges{"", "github", "gitea", "gitlab"};
// The kinds of ended build that NotifyOn may name: "fixed" is a success
// after a failure of the same branch.
inline constexpr std::array<std::string_view, 4> k_notify_on{"failure", "fixed", "success",
                                                             "always"};
// Where the build log may be kept: db.json, or an SQLite database.
inline constexpr std::array<std::string_view, 2> k_stores{"json", "sqlite"};
// The forms of NotifyURL's posts.
inline constexpr std::array<std::string_view, 2> k_notify_formats{"json", "slack"};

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
  // Artifact retention: the newest builds whose artifacts stay, and the days
  // they stay; 0 sets no limit. Below MinFreeDisk bytes free in DataDir the
  // janitor runs at once, and triggers are refused while space stays short.
  int64_t KeepArtifacts = 0;
  int64_t KeepArtifactDays = 0;
  int64_t MinFreeDisk = int64_t{1} << 30;
  // Where the build log is kept: a name from k_stores.
  std::string Store = "json";
  // Builds appended between two backups of the SQLite database; 0 for none.
  int64_t BackupEvery = 100;
  // Builds the index lists, newest first; older ones are a link away. 0
  // lists them all.
  int64_t IndexPageSize = 1000;
  // Bytes of rendered pages (index and build pages) kept for the requests
  // that follow, least recently used dropped first; 0 keeps none.
  int64_t PageCacheBytes = int64_t{64} << 20;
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
  // OpenSSH Ed25519 private key (no passphrase) that signs every build's
  // SHA256SUMS and provenance; empty: nothing is signed.
  std::string SigningKey;
  // Who signs, as allowed_signers files name the signer; empty: RepoName.
  std::string SigningIdentity;
  // Builds started by the clock; checked strictly at start-up.
  std::vector<Schedule> Schedules;
  // The server's address as others reach it ("https://ci.example.org"), for
  // the links in forge statuses and notifications; empty: from Addr.
  std::string PublicURL;
  // Commit statuses posted to the forge: "" (none), "github", "gitea" (also
  // Forgejo) or "gitlab"; its API base, the repository ("owner/name", or
  // GitLab's project id), a file holding the API token, and the name the
  // statuses go under.
  std::string ForgeStatus;
  std::string ForgeURL;
  std::string ForgeRepo;
  std::string ForgeTokenFile;
  std::string ForgeContext;
  // Which ended builds are announced: names from k_notify_on.
  std::vector<std::string> NotifyOn;
  // Where an announcement is posted (empty: nowhere), the key of its
  // signature, and its form: "json" or "slack".
  std::string NotifyURL;
  std::string NotifySecret;
  std::string NotifyFormat;
  // Addresses an announcement is mailed to, through SendmailCommand.
  std::vector<std::string> NotifyEmail;
  std::string SendmailCommand;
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
    FieldOf<&Config::KeepArtifacts>{"KeepArtifacts"},
    FieldOf<&Config::KeepArtifactDays>{"KeepArtifactDays"},
    FieldOf<&Config::MinFreeDisk>{"MinFreeDisk"},
    FieldOf<&Config::Store>{"Store"},
    FieldOf<&Config::BackupEvery>{"BackupEvery"},
    FieldOf<&Config::IndexPageSize>{"IndexPageSize"},
    FieldOf<&Config::PageCacheBytes>{"PageCacheBytes"},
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
    FieldOf<&Config::SigningKey>{"SigningKey"},
    FieldOf<&Config::SigningIdentity>{"SigningIdentity"},
    FieldOf<&Config::Schedules>{"Schedules"},
    FieldOf<&Config::PublicURL>{"PublicURL"},
    FieldOf<&Config::ForgeStatus>{"ForgeStatus"},
    FieldOf<&Config::ForgeURL>{"ForgeURL"},
    FieldOf<&Config::ForgeRepo>{"ForgeRepo"},
    FieldOf<&Config::ForgeTokenFile>{"ForgeTokenFile"},
    FieldOf<&Config::ForgeContext>{"ForgeContext"},
    FieldOf<&Config::NotifyOn>{"NotifyOn"},
    FieldOf<&Config::NotifyURL>{"NotifyURL"},
    FieldOf<&Config::NotifySecret>{"NotifySecret"},
    FieldOf<&Config::NotifyFormat>{"NotifyFormat"},
    FieldOf<&Config::NotifyEmail>{"NotifyEmail"},
    FieldOf<&Config::SendmailCommand>{"SendmailCommand"},
};
constexpr const auto& FieldsOf(const Config*) { return k_config_fields; }

// The server's address as others reach it, without a final slash: PublicURL,
// else the scheme and Addr's host (the machine's name when Addr has none)
// and port. Links in provenance, statuses and announcements start with it.
std::string ServerURL(const Config& config);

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
// limits, a BuildTimeout that is no duration and a Schedules entry with an
// unknown member, a bad cron expression or time zone or an empty branch are
// errors. A syntax error reads "line L, column C: " and what is wrong.
Status DecodeConfig(std::string_view text, Config& config,
                    std::vector<std::string>* unknown_keys = nullptr);

// Whether `schedule` can run: a branch, a cron expression that parses and
// fires, and a time zone that loads (or none).
Status CheckSchedule(const Schedule& schedule);

// The keys of the file, in file order.
std::vector<std::string_view> ConfigKeys();

// The known key nearest to the unknown `key` (a small edit distance, without
// regard to case, or one a prefix of the other); nullopt when none is near.
std::optional<std::string_view> NearestConfigKey(std::string_view key);

}  // namespace kilnyard
