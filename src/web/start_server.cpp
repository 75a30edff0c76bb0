#include "web/start_server.h"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "cli/config.h"
#include "http/server.h"
#include "store/build_log.h"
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

Status StartServer() {
  const Config& config = GlobalConfig();
  LogInfo("kilnyard starting on " + config.Addr);
  // A client that hangs up must not kill the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  if (!Exists(config.DataDir)) {
    if (Status made = makeDirs(config.DataDir, 0776); !made) LogFatal(made.error());
  }
  build_log.Load();
  auto router = std::make_shared<http::Router>();
  RegisterRoutes(*router);
  return http::Serve(config.Addr, router);
}

}  // namespace kilnyard
