// Small file helpers over POSIX calls, with errors as values in the
// "op path: reason" form.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace kilnyard {

// "op path: reason" for the current errno-style code `err`, reason in lower case.
Error SysError(std::string_view op, std::string_view path, int err);

// Write all of `data` to `fd`, retrying short writes; errors name `path`.
Status WriteAll(int fd, std::string_view data, std::string_view path);

// Create or truncate `path` with `mode` (subject to the umask) and write
// `content` whole.
Status WriteFile(const std::string& path, std::string_view content, mode_t mode);

// The whole content of `path`.
Result<std::string> ReadFile(const std::string& path);

// Whether `path` can be examined (stat succeeds).
bool Exists(const std::string& path);

// mkdir -p: create `path` and the directories above it that are missing,
// each with `mode` (subject to the umask). Fine when `path` is a directory
// already; an error when it, or one above it, is something else.
Status MakeDirs(const std::string& path, mode_t mode);

enum class Beneath {
  // The kernel's openat2(RESOLVE_BENEATH), or the walk where the kernel lacks it.
  Auto,
  // Always the walk, one path element at a time.
  Walk,
};

// What OpenBeneath does with a symbolic link on its way.
enum class Links {
  Follow,  // when it stays beneath the directory
  Refuse,  // fail with ELOOP: the file is then known to be at `path` itself
};

// Open `path`, a relative "/"-separated path, with `flags` (O_CLOEXEC is
// added) beneath the directory `dir_fd`, never leaving it: a ".." above it,
// an absolute path or symbolic link, or a relative link that climbs out fails
// with EXDEV; relative links that stay inside are followed unless `links`
// refuses them. Returns the descriptor, or -1 with errno set, as open(2) does.
int OpenBeneath(int dir_fd, std::string_view path, int flags, Beneath how = Beneath::Auto,
                Links links = Links::Follow);

}  // namespace kilnyard
