// The two loggers of the process: the leveled logger on standard error (info,
// warning, error, fatal) and the plain line logger used by the database loader.
#pragma once

#include <string_view>

namespace kilnyard {

void LogInfo(std::string_view message);
void LogWarning(std::string_view message);
void LogError(std::string_view message);
// Log at fatal level and exit with status 1.
[[noreturn]] void LogFatal(std::string_view message);

// Info entries are written by a thread of the logger's own, within a few
// milliseconds of the call; warnings, errors, fatal entries and plain lines
// are written before their call returns. This returns once every entry made
// before it is written (exit does the same on its own).
void FlushLogs();

// Plain line logger: "YYYY/MM/DD HH:MM:SS " in local time, then `line`.
void PlainLog(std::string_view line);
// Plain line and exit with status 1.
[[noreturn]] void PlainFatal(std::string_view line);

}  // namespace kilnyard
