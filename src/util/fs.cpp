/*
 * Wraps POSIX file calls so that most failures come back as Status or Result values built by
 * SysError; OpenBeneath instead returns -1 with errno set. It asks the kernel's openat2 first and
 * falls back to walkBeneath, which resolves the path itself. The walk keeps the elements still to
 * visit in a deque and the directories entered in a DirStack, so that ".." is a pop and never a
 * lookup. The flag kernel_beneath is shared by all calls and remembers that openat2 is missing.
 */
#include "util/fs.h"

#include "util/fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace kilnyard {

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg(op);
  msg.push_back(' ');
  msg.append(path);
  msg.append(": ");
  msg.append(reason);
  return Error{std::move(msg)};
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write that returns -1 has written nothing, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return SysError("open", path, errno);
  if (Status st = WriteAll(fd.get(), content, path); !st) return st;
  // Closed by hand because the destructor would drop close's result.
  if (fd.close() != 0) return SysError("close", path, errno);
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation; it may be 0 for generated files such as those in
  // /proc, or change meanwhile. The end is where read returns 0.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped.
    const std::string prefix = path.substr(0, j);
    i = j + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return SysError("mkdir", prefix, errno);
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  // mkdir also reports EEXIST for a plain file, which the loop lets pass, so the type is checked
  // here.
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", path, ENOTDIR);
  return Ok();
}

namespace {

// Linux follows at most 40 links in one lookup; the walk does the same.
constexpr int k_max_links = 40;

// Closes the directories the walk went through.
class DirStack {
 public:
  ~DirStack() {
    for (int fd : m_fds) ::close(fd);
  }
  bool empty() const { return m_fds.empty(); }
  // `base` stays outside the stack, so the caller's descriptor is never closed by it.
  int top(int base) const { return m_fds.empty() ? base : m_fds.back(); }
  void push(int fd) { m_fds.push_back(fd); }
  void pop() {
    ::close(m_fds.back());
    m_fds.pop_back();
  }

 private:
  std::vector<int> m_fds;
};

void pushElements(std::deque<std::string>& parts, std::string_view path) {
  std::vector<std::string> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) elems.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  // Goes in front of what is left: with "c" remaining, a link target "../b" makes the walk
  // continue with "..", "b", "c". Empty elements were dropped, so "a//b/" counts as "a", "b".
  parts.insert(parts.begin(), elems.begin(), elems.end());
}

int failWith(int err) {
  errno = err;
  return -1;
}

// The portable way: one element at a time with O_NOFOLLOW, reading each link
// and splicing its target into the rest of the path.
int walkBeneath(int dir_fd, std::string_view path, int flags, Links policy) {
  if (!path.empty() && path.front() == '/') return failWith(EXDEV);
  std::deque<std::string> parts;
  pushElements(parts, path);
  DirStack dirs;
  int links = 0;
  while (!parts.empty()) {
    const std::string elem = std::move(parts.front());
    parts.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      // An empty stack means the walk stands at `dir_fd` itself. "a/../b" pushes and pops "a" and
      // goes on; in "a/../../b" the second ".." fails here.
      if (dirs.empty()) return failWith(EXDEV);
      dirs.pop();
      continue;
    }
    const int here = dirs.top(dir_fd);
    // With O_PATH and O_NOFOLLOW a link is opened itself, so the fstat and readlinkat below look
    // at the same object even if the name is replaced meanwhile.
    const int fd = ::openat(here, elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failWith(err);
    }
    if (S_ISLNK(st.st_mode)) {
      if (policy == Links::Refuse) {
        ::close(fd);
        return failWith(ELOOP);
      }
      char target[4096];
      const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      const int err = errno;
      ::close(fd);
      if (n < 0) return failWith(err);
      // readlinkat cuts a long target without an error, so a full buffer cannot be told from a
      // truncated one.
      if (n == 0 || static_cast<size_t>(n) == sizeof target) return failWith(ENOENT);
      // Counted over the whole walk, which ends links that point at each other; the 41st link
      // fails.
      if (++links > k_max_links) return failWith(ELOOP);
      if (target[0] == '/') return failWith(EXDEV);
      // `here` remains the top of the stack, so the target is resolved from the directory that
      // holds the link.
      pushElements(parts, std::string_view(target, static_cast<size_t>(n)));
      continue;
    }
    if (parts.empty()) {
      ::close(fd);
      // O_NOFOLLOW: a link swapped in since the check is refused, not followed.
      return ::openat(here, elem.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return failWith(ENOTDIR);
    }
    dirs.push(fd);
  }
  // Reached when the last element handled was "." or "..", as in "a/..": the directory the walk
  // stands in is opened.
  return ::openat(dirs.top(dir_fd), ".", flags | O_CLOEXEC);
}

// Cleared once the kernel says it has no openat2 (before 5.6, or filtered).
std::atomic<bool> kernel_beneath{true};

}  // namespace

int OpenBeneath(int dir_fd, std::string_view path, int flags, Beneath how, Links links) {
  const std::string name = path.empty() ? std::string(".") : std::string(path);
  // c_str() would end at the NUL and a shorter path would be opened.
  if (name.find('\0') != std::string::npos) return failWith(ENOENT);
  if (how == Beneath::Auto && kernel_beneath.load(std::memory_order_relaxed)) {
    open_how req{};
    req.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    req.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (links == Links::Refuse) req.resolve |= RESOLVE_NO_SYMLINKS;
    long fd;
    // EAGAIN: a rename or mount raced with the lookup; worth a few more tries.
    int tries = 0;
    // Makes at most 16 calls in all, EINTR included.
    do {
      fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &req, sizeof req);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 16);
    // Other errors, such as EXDEV or ENOENT, are the kernel's answer about this path and are
    // returned with errno intact.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // EPERM may concern this one call, so it leads to the walk without being remembered. Relaxed
    // order is enough: a thread that still reads true makes one more failing call.
    if (errno == ENOSYS) kernel_beneath.store(false, std::memory_order_relaxed);
  }
  return walkBeneath(dir_fd, name, flags, links);
}

}  // namespace kilnyard
