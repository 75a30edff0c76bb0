/*
 * Prepares a directory with a configuration, extra files and an encoded build database, then
 * starts the server there and waits for its port. The files come first so that the server finds
 * them at startup. A failed write returns early and leaves the port at 0.
 */
#include "support/seeded_server.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "store/build_log.h"
#include "util/fs.h"

namespace kilnyard::testing {

SeededServer::SeededServer(const SeededServerOptions& options) {
  const nlohmann::json config = {{"Addr", "127.0.0.1:0"},
                                 {"DataDir", "data"},
                                 {"RepoName", "kilnyard"},
                                 {"RepoLocator", "https://git.example/kilnyard.git"},
                                 {"TestCommands", options.test_commands}};
  if (!WriteFile(dir.path() + "/config.json", config.dump(2), 0600)) return;
  for (const auto& [name, text] : options.files) {
    if (!WriteFile(dir.path() + "/" + name, text, 0644)) return;
  }
  ::mkdir((dir.path() + "/data").c_str(), 0755);
  if (!WriteFile(dir.path() + "/data/db.json",
                 EncodeBuilds(BuildList(options.builds.begin(), options.builds.end())), 0644))
    return;
  server = std::make_unique<ServerProcess>(
      dir.path(), std::vector<std::string>{"start", "--addr", "127.0.0.1:0"});
  // Port 0 in the address lets the system choose, so the real number comes from the server's log.
  port = server->WaitListening().value_or(0);
}

}  // namespace kilnyard::testing
