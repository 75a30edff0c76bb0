#include "runner/runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kilnyard {

StopSignal::StopSignal()
    : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_urgent_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_urgent_fd >= 0) ::close(m_urgent_fd);
}

void StopSignal::raise(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void StopSignal::Request(std::string reason) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_requested) m_reason = std::move(reason);
    m_requested = true;
  }
  raise(m_fd);
}

void StopSignal::Hasten(std::string reason) {
  Request(std::move(reason));
  raise(m_urgent_fd);
}

bool StopSignal::Requested() const {
  std::lock_guard lock(m_mutex);
  return m_requested;
}

std::string StopSignal::Reason() const {
  std::lock_guard lock(m_mutex);
  return m_reason;
}

Result<ProcessExit> LocalRunner::Run(const Command& command, const OutputSink& sink,
                                     const StopSignal& stop) {
  ProcessSpec job;
  job.argv = command.argv;
  job.cwd = command.dir;
  job.env = m_env;
  job.env.insert(job.env.end(), command.env.begin(), command.env.end());
  job.session = Session::New;
  job.stop_fd = stop.fd();
  job.kill_fd = stop.urgent_fd();
  return RunProcess(job, sink);
}

}  // namespace kilnyard
