#include "web/start_server.h"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "http/server.h"
#include "util/fs.h"
#include "util/log.h"

namespace kilnyard {
namespace {

// mkdir -p with `mode` for every directory it creates.
Status makeDirs(const std::string& path, mode_t mode) {
  std::string prefix;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    prefix = path.substr(0, j);
    i = j + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
      return SysError("mkdir", prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", path, ENOTDIR);
  return Ok();
}

}  // namespace

StartFailure StartServer(Service& service) {
  using Stage = StartFailure::Stage;
  const Config& config = service.config;
  LogInfo("kilnyard starting on " + config.Addr);
  // A client that hangs up must not kill the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file that reaches the size limit: the write fails, the save reports
  // it and is undone.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!Exists(config.DataDir)) {
    if (Status made = makeDirs(config.DataDir, 0776); !made) {
      return {Stage::DataDir, made.error()};
    }
  }
  if (Status loaded = service.log.Load(); !loaded) return {Stage::Database, loaded.error()};
  auto router = std::make_shared<http::Router>();
  RegisterRoutes(*router, service);
  Status served = http::Serve(config.Addr, router);
  return {Stage::Listener, served.error()};
}

}  // namespace kilnyard
