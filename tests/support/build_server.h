// A kilnyard server set up for builds: its own directory with a config.json
// (loopback address, DataDir "data", a fixed token), and waits on db.json.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/build.h"
#include "support/server.h"
#include "support/tempdir.h"

namespace kilnyard::testing {

inline constexpr const char* k_build_server_token = "e2e-token-5f3a";

struct BuildServerOptions {
  std::string locator;
  std::string repo_name = "fixture";
  bool cleanup = true;
  // Environment entries for the server process ("PATH=...").
  std::vector<std::string> env;
  // More configuration keys ({"MaxBuilds", 1}), added to the file.
  nlohmann::json settings = nlohmann::json::object();
  // A command that starts the server in its place (see ServerProcess).
  std::vector<std::string> launcher;
};

class BuildServer {
 public:
  explicit BuildServer(const BuildServerOptions& options);

  HttpReply Get(const std::string& target) const;
  HttpReply Post(const std::string& target, const std::string& form_body = "") const;
  // Kill the server (SIGKILL) if it still runs, and start it again on the
  // same directory.
  void Restart();
  // Absolute path of the data directory.
  std::string Data() const { return dir.path() + "/data"; }

  // The records of db.json once its first `count` records have ended; empty
  // (and a test failure) when `timeout` passes first.
  BuildList WaitFinished(size_t count, std::chrono::milliseconds timeout = 60000ms);
  // Paths of the work directories (build- and six characters) in Data().
  std::vector<std::string> WorkDirs() const;
  // Wait until no work directory is left (cleanup runs after the last save).
  bool WaitNoWorkDirs(std::chrono::milliseconds timeout = 20000ms) const;

  TempDir dir;
  std::vector<std::string> env;
  std::vector<std::string> launcher;
  std::unique_ptr<ServerProcess> server;
  int port = 0;
};

}  // namespace kilnyard::testing
