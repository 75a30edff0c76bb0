// The only translation unit that includes spdlog: keeps its header-only cost
// in one place.
#define SPDLOG_LEVEL_NAMES \
  { "trace", "debug", "info", "warning", "error", "fatal", "off" }
#include "util/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kilnyard {
namespace {

spdlog::logger& leveled() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::stderr_logger_mt("kilnyard");
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

std::mutex plain_mutex;

}  // namespace

void LogInfo(std::string_view message) { leveled().info("{}", message); }
void LogWarning(std::string_view message) { leveled().warn("{}", message); }
void LogError(std::string_view message) { leveled().error("{}", message); }

namespace {

// Flush what the process wrote and end it without running destructors or
// exit handlers: other threads (I/O, builds) may still be using the objects
// that those would tear down, and a crash must not replace status 1.
[[noreturn]] void exitNow() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void LogFatal(std::string_view message) {
  leveled().critical("{}", message);
  leveled().flush();
  exitNow();
}

void PlainLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp);
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(plain_mutex);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void PlainFatal(std::string_view line) {
  PlainLog(line);
  exitNow();
}

}  // namespace kilnyard
