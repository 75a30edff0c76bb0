// How a build's command is run: the Runner interface (start a command in a
// directory with an environment, stream its output, report how it ended,
// stop it on request) and the local implementation, which runs it as a child
// process of the server.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runner/process.h"
#include "util/result.h"

namespace kilnyard {

// A stop request shared by the thread that runs a command and whoever may
// ask it to stop, with the reason given. Readable as descriptors so that a
// runner can wait for output and for the requests at once.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Ask for the stop, saying why; the first reason stays. Safe from any
  // thread, more than once.
  void Request(std::string reason);
  // Ask for the stop to happen at once, without the grace period that lets
  // the command end by itself. Implies Request.
  void Hasten(std::string reason);
  bool Requested() const;
  // The reason of the first request; empty before.
  std::string Reason() const;
  // Become readable once Request (fd) or Hasten (urgent_fd) was called; -1
  // if none could be made, in which case only Requested tells.
  int fd() const { return m_fd; }
  int urgent_fd() const { return m_urgent_fd; }

 private:
  static void raise(int fd);
  int m_fd = -1;
  int m_urgent_fd = -1;
  mutable std::mutex m_mutex;
  std::string m_reason;      // guarded by m_mutex
  bool m_requested = false;  // guarded by m_mutex
};

struct Command {
  std::vector<std::string> argv;
  // Working directory.
  std::string dir;
  // "NAME=value" entries added to, or replacing, the environment.
  std::vector<std::string> env;
  // What the command is called where the runner shows it (a cluster's job
  // name); may be empty.
  std::string name;
};

class Runner {
 public:
  virtual ~Runner() = default;

  // Run `command` to its end, passing its output to `sink` on the calling
  // thread as it comes. When `stop` is requested the command and everything
  // it started are asked to stop, and made to soon after (at once when the
  // stop is hastened). The error is returned when the command could not be
  // started at all.
  virtual Result<ProcessExit> Run(const Command& command, const OutputSink& sink,
                                  const StopSignal& stop) = 0;
};

// Runs the command as a child of the server, in a session and process group
// of its own (no controlling terminal; a stop reaches the whole group).
class LocalRunner final : public Runner {
 public:
  // `env` entries are given to every command, before the command's own.
  explicit LocalRunner(std::vector<std::string> env = {}) : m_env(std::move(env)) {}

  Result<ProcessExit> Run(const Command& command, const OutputSink& sink,
                          const StopSignal& stop) override;

 private:
  std::vector<std::string> m_env;
};

}  // namespace kilnyard
