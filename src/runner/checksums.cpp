/*
 * Walks a directory tree, hashes each regular file found and renders the digests as a checksum
 * list. The walk collects relative paths first; DigestArtifacts sorts them and then reads the
 * files one by one, so the result doesn't depend on directory order. WriteChecksums formats that
 * result in memory and writes it in one go. The first failure at any step ends the whole run with
 * an error, so a partial list is never returned.
 */
#include "runner/checksums.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "util/digest.h"
#include "util/fs.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

// The regular files below the directory `fd` (closed here), as paths
// starting with `prefix`.
Status listFiles(int fd, const std::string& prefix, const std::string& where,
                 std::vector<std::string>& out) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return SysError("open", where, err);
  }
  // From here the DIR owns `fd`: closedir releases both, on every return below.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return SysError("read", where, errno);
      return Ok();
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = prefix + name;
    // Compared with the relative path, so only top-level files are skipped: "sub/SHA256SUMS" is
    // still listed as an artifact.
    if (rel == k_checksums_name || rel == k_checksums_signature_name || rel == k_provenance_name ||
        rel == k_provenance_signature_name) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return SysError("stat", JoinPath(where, name), errno);
    }
    if (S_ISREG(st.st_mode)) {
      out.push_back(rel);
    } else if (S_ISDIR(st.st_mode)) {
      // Opened relative to the parent's descriptor and without following links: a directory
      // swapped for a symlink since the fstatat makes this fail instead of leading the walk
      // elsewhere.
      const int sub =
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return SysError("open", JoinPath(where, name), errno);
      if (Status st2 = listFiles(sub, rel + "/", JoinPath(where, name), out); !st2) return st2;
    }
  }
}

Result<std::string> sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Error{"sha256 " + path + ": cannot start the digest"};
  }
  // Read in pieces of 65536 bytes, so memory use doesn't grow with the file.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return Error{"sha256 " + path + ": cannot finish the digest"};
  }
  // SHA-256 gives 32 bytes, hence 64 hex digits.
  return HexEncode({reinterpret_cast<const char*>(digest), length});
}

// One line as sha256sum writes it: a name with a newline or a backslash gets
// a leading backslash and those characters escaped.
void appendLine(std::string& out, const ArtifactDigest& entry) {
  // The leading backslash tells sha256sum to unescape the name: a\b becomes \<hex>  a\\b, while a
  // plain name is copied unchanged.
  const bool escape = entry.path.find_first_of("\n\\") != std::string::npos;
  if (escape) out.push_back('\\');
  out += entry.sha256;
  out += "  ";
  for (char c : entry.path) {
    if (escape && c == '\\') {
      out += "\\\\";
    } else if (escape && c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
}

}  // namespace

Result<std::vector<ArtifactDigest>> DigestArtifacts(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  std::vector<std::string> paths;
  if (Status listed = listFiles(fd, "", dir, paths); !listed) return Error{listed.error()};
  // Whole paths are compared, so "a-b" comes before "a/c" ('-' is 0x2d, '/' is 0x2f).
  std::sort(paths.begin(), paths.end());
  std::vector<ArtifactDigest> artifacts;
  for (std::string& path : paths) {
    auto digest = sha256File(JoinPath(dir, path));
    if (!digest) return Error{digest.error()};
    artifacts.push_back({std::move(path), std::move(*digest)});
  }
  return artifacts;
}

Status WriteChecksums(const std::string& dir) {
  auto artifacts = DigestArtifacts(dir);
  if (!artifacts) return Error{artifacts.error()};
  if (artifacts->empty()) return Ok();
  std::string text;
  for (const ArtifactDigest& artifact : *artifacts) appendLine(text, artifact);
  return WriteFile(JoinPath(dir, k_checksums_name), text, 0666);
}

}  // namespace kilnyard
