// The real kilnyard binary in a directory of its own, started with a build
// database written by the test.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/build.h"
#include "support/server.h"
#include "support/tempdir.h"

namespace kilnyard::testing {

struct SeededServerOptions {
  std::vector<std::shared_ptr<Build>> builds;
  std::vector<std::string> test_commands;
  // Files written beside config.json before the start ("install.sh" -> text).
  std::map<std::string, std::string> files;
};

class SeededServer {
 public:
  // Writes config.json (loopback, DataDir "data", RepoName "kilnyard") and
  // data/db.json, starts the server and waits until it listens; `ok()` says
  // whether it did.
  explicit SeededServer(const SeededServerOptions& options);

  bool ok() const { return port != 0; }
  HttpReply Get(const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return HttpRequest(port, "GET", target, headers);
  }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  int port = 0;
};

}  // namespace kilnyard::testing
