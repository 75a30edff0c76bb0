/*
 * Runs a real server process for a test and watches it from outside. The constructor writes
 * config.json in a temporary directory and then calls Restart(), which starts the server there and
 * sets the port that Post() and Get() use. Progress is followed through the data directory:
 * finished builds in db.json and leftover work directories by their names.
 */
#include "support/build_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "store/build_log.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

namespace fs = std::filesystem;

// The whole name has to match, so "build-a1B2c3" counts and "build-a1B2c3.log" does not.
const std::regex k_work_dir_name("build-[A-Za-z0-9]{6}");

}  // namespace

BuildServer::BuildServer(const BuildServerOptions& options) {
  nlohmann::json config = {
      {"Addr", "127.0.0.1:0"},
      {"RepoLocator", options.locator},
      {"RepoName", options.repo_name},
      {"DataDir", "data"},
      {"Cleanup", options.cleanup},
      {"Token", k_build_server_token},
      {"TestCommands", nlohmann::json::array()},
  };
  // `{}` for no settings reads as null.
  if (!options.settings.is_null()) config.update(options.settings);
  // update() replaces whole top-level keys, so a test's settings win over the values above. Mode
  // 0600 keeps the file, which holds the token, to its owner.
  EXPECT_TRUE(WriteFile(dir.path() + "/config.json", config.dump(2), 0600).ok());
  env = options.env;
  launcher = options.launcher;
  Restart();
}

// The old server is destroyed before the new one is built; a plain assignment would start the
// second while the first still ran on the same data. Port 0 lets the system choose, so the port
// may change here.
void BuildServer::Restart() {
  server.reset();
  server = std::make_unique<ServerProcess>(
      dir.path(),
      std::vector<std::string>{"start", "--addr", "127.0.0.1:0", "--config", "config.json"}, env,
      launcher);
  port = server->WaitListening().value_or(0);
  EXPECT_NE(port, 0) << server->Stderr();
}

HttpReply BuildServer::Post(const std::string& target, const std::string& form_body) const {
  return HttpRequest(port, "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}},
                     form_body);
}

HttpReply BuildServer::Get(const std::string& target) const {
  return HttpRequest(port, "GET", target);
}

// Only the first `count` builds in the file must have ended, yet the whole list is returned. A
// file that cannot be read or decoded yet just means another try. On timeout the test fails and
// the list is empty, so check it before indexing.
BuildList BuildServer::WaitFinished(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = ReadFile(Data() + "/db.json");
    if (text.ok()) {
      auto builds = DecodeBuilds(*text);
      if (builds.ok() && builds->size() >= count) {
        bool ended = true;
        for (size_t i = 0; i < count; ++i) ended = ended && (*builds)[i]->StoppedAt;
        if (ended) return *builds;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "builds did not end\n" << server->Stderr();
  return {};
}

std::vector<std::string> BuildServer::WorkDirs() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing data directory gives an empty listing instead of an exception.
  for (const auto& entry : fs::directory_iterator(Data(), ec)) {
    std::string name = entry.path().filename();
    if (std::regex_match(name, k_work_dir_name)) out.push_back(entry.path());
  }
  return out;
}

bool BuildServer::WaitNoWorkDirs(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!WorkDirs().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace kilnyard::testing
