#include "runner/runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kilnyard {

StopSignal::StopSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (m_fd >= 0) ::close(m_fd);
}

void StopSignal::Request() {
  if (m_fd < 0) return;
  const uint64_t one = 1;
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSignal::Requested() const {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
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
  return RunProcess(job, sink);
}

}  // namespace kilnyard
