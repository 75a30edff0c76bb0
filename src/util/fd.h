// The one owner of a file descriptor: closed on every way out.
#pragma once

#include <unistd.h>

#include <utility>

namespace kilnyard {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Give up ownership without closing.
  int release() { return std::exchange(m_fd, -1); }
  // Close now and return close's result, which for some file systems is where
  // a failed write shows up.
  int close() { return m_fd < 0 ? 0 : ::close(std::exchange(m_fd, -1)); }

 private:
  int m_fd = -1;
};

}  // namespace kilnyard
