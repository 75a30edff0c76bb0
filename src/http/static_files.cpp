// The static file tree: path safety, redirects, preconditions, byte ranges,
// content types and directory listings.
#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>

#include "http/http_date.h"
#include "http/mime_types.h"
#include "http/sniff.h"
#include "http/url.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/paths.h"

namespace kilnyard::http {
namespace {

using beast_http::field;
using beast_http::status;

// More ranges than this in one header look like an attack, not a client.
constexpr size_t k_max_ranges = 100;
constexpr size_t k_sniff_length = 512;
// Bodies up to this size go out with their header in one write: reading them
// costs no more calls than sendfile and spares the peer a second wake-up.
constexpr uint64_t k_inline_limit = uint64_t{64} * 1024;

// Closes the descriptor unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : m_fd(fd) {}
  ~OwnedFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  OwnedFd(OwnedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd& operator=(OwnedFd&&) = delete;

  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

std::shared_ptr<const int> shareFd(OwnedFd file) {
  return std::shared_ptr<const int>(new int(file.release()), [](const int* fd) {
    ::close(*fd);
    delete fd;
  });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A non-empty run of at most 19 digits, so that it fits in 64 bits.
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::optional<std::string_view> header(const Request& req, field name) {
  auto it = req.message.find(name);
  if (it == req.message.end()) return std::nullopt;
  return trimSpace(it->value());
}

Reply notFound() { return TextError(status::not_found, "404 page not found"); }

Reply openError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    // Out of the tree: for the client it is simply not there.
    case EXDEV:
      return notFound();
    case EACCES:
    case EPERM:
      return TextError(status::forbidden, "403 Forbidden");
    default:
      return TextError(status::internal_server_error, "500 Internal Server Error");
  }
}

// A redirect relative to the request URL, so that it holds behind any prefix.
Reply localRedirect(const Request& req, std::string location) {
  if (!req.query.empty()) location += "?" + req.query;
  return Redirect(req, status::moved_permanently, location);
}

// The last segment of the request URL (before any trailing slash), escaped as
// one segment of a relative reference.
std::string escapedBaseName(const Request& req) {
  const bool raw = !req.raw_path.empty();
  std::string_view url = raw ? req.raw_path : req.path;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view segment = url.substr(url.rfind('/') + 1);
  std::string name(segment);
  if (raw) {
    if (auto decoded = PercentDecode(segment)) name = std::move(*decoded);
  }
  std::string out;
  for (char c : PathEscapeSegments(name)) {
    // A decoded %2F stays inside its segment.
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void setLastModified(beast_http::response_header<>& h, std::time_t mtime) {
  // An mtime at or before the epoch says nothing; send no validator for it.
  if (mtime > 0) h.set(field::last_modified, FormatHttpDate(mtime));
}

// RFC 9110 13.1.1, 13.1.2: we send no entity tags, so only "*" (any current
// representation) can match.
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (trimSpace(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Reply notModified(std::time_t mtime) {
  // RFC 9110 15.4.5: no content; Last-Modified helps caches as we send no ETag.
  StringResponse res{status::not_modified, 11};
  setLastModified(res, mtime);
  return res;
}

Reply preconditionFailed() {
  return TextError(status::precondition_failed, "412 precondition failed");
}

// RFC 9110 13.2.2: evaluate the preconditions in their order of precedence;
// a reply when one decides the outcome.
std::optional<Reply> checkPreconditions(const Request& req, std::time_t mtime) {
  const bool get_or_head =
      req.Method() == beast_http::verb::get || req.Method() == beast_http::verb::head;
  // Dates compare at whole seconds, the precision of Last-Modified; a file
  // without a usable mtime has no modification date to compare.
  const bool dated = mtime > 0;
  if (auto match = header(req, field::if_match)) {
    if (!listHasStar(*match)) return preconditionFailed();
  } else if (auto date = header(req, field::if_unmodified_since); date && dated) {
    // RFC 9110 13.1.4: only without If-Match; an invalid date is ignored.
    if (auto since = ParseHttpDate(*date); since && mtime > *since) return preconditionFailed();
  }
  if (auto none_match = header(req, field::if_none_match)) {
    if (listHasStar(*none_match)) {
      return get_or_head ? notModified(mtime) : preconditionFailed();
    }
  } else if (auto date = header(req, field::if_modified_since); date && dated && get_or_head) {
    // RFC 9110 13.1.3: If-Modified-Since is ignored when If-None-Match is present.
    if (auto since = ParseHttpDate(*date); since && mtime <= *since) return notModified(mtime);
  }
  return std::nullopt;
}

// RFC 9110 13.1.5: whether the Range header applies. A date must equal
// Last-Modified exactly; an entity tag never matches, as we send none.
bool ifRangeHolds(const Request& req, std::time_t mtime) {
  auto value = header(req, field::if_range);
  if (!value) return true;
  if (value->starts_with('"') || value->starts_with("W/")) return false;
  auto date = ParseHttpDate(*value);
  return date && mtime > 0 && *date == mtime;
}

std::string contentType(int fd, std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') + 1);
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    if (auto type = TypeByExtension(base.substr(dot))) return std::move(*type);
  }
  char buf[k_sniff_length];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return std::string(DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
}

// `r` of `fd` into `out`; false when the file ends early or cannot be read.
bool readExactly(int fd, const ByteRange& r, std::string& out) {
  out.resize(r.length);
  size_t done = 0;
  while (done < r.length) {
    ssize_t n = ::pread(fd, out.data() + done, r.length - done, static_cast<off_t>(r.first + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                static_cast<unsigned long long>(gen()));
  return buf;
}

// RFC 9110 14.6: every range as one part, headers in memory, data from the file.
void setMultipart(FileReply& reply, const std::vector<ByteRange>& ranges, std::string_view type,
                  uint64_t size) {
  const std::string boundary = randomBoundary();
  reply.header.set(field::content_type, "multipart/byteranges; boundary=" + boundary);
  uint64_t total = 0;
  for (const ByteRange& r : ranges) {
    std::string prefix = reply.parts.empty() ? "--" : "\r\n--";
    prefix += boundary;
    prefix += "\r\nContent-Type: ";
    prefix += type;
    prefix += "\r\nContent-Range: ";
    prefix += contentRange(r, size);
    prefix += "\r\n\r\n";
    total += prefix.size() + r.length;
    reply.parts.push_back({std::move(prefix), r.first, r.length});
  }
  reply.trailer = "\r\n--" + boundary + "--\r\n";
  total += reply.trailer.size();
  reply.header.set(field::content_length, std::to_string(total));
}

Reply serveFile(const Request& req, OwnedFd file, const struct stat& st, std::string_view name) {
  const std::time_t mtime = st.st_mtim.tv_sec;
  if (auto early = checkPreconditions(req, mtime)) return std::move(*early);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string type = contentType(file.get(), name);

  RangeRequest range;
  // RFC 9110 14.2: ranges are defined for GET alone. A zero-length file has no
  // byte to range over and goes out whole.
  if (req.Method() == beast_http::verb::get && size > 0) {
    if (auto value = header(req, field::range); value && ifRangeHolds(req, mtime)) {
      range = ParseRange(*value, size);
    }
  }
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    // RFC 9110 15.5.17: say what the current length is.
    Reply reply = TextError(status::range_not_satisfiable, "416 requested range not satisfiable");
    auto& res = std::get<StringResponse>(reply);
    res.set(field::content_range, "bytes */" + std::to_string(size));
    res.set(field::accept_ranges, "bytes");
    return reply;
  }

  FileReply reply;
  reply.header.version(11);
  reply.header.set(field::accept_ranges, "bytes");
  setLastModified(reply.header, mtime);
  if (range.kind == RangeRequest::Kind::Ranges && range.ranges.size() > 1) {
    reply.header.result(status::partial_content);
    setMultipart(reply, range.ranges, type, size);
    reply.fd = shareFd(std::move(file));
    return reply;
  }
  ByteRange whole{0, size};
  const ByteRange& r = range.kind == RangeRequest::Kind::Ranges ? range.ranges.front() : whole;
  reply.header.result(range.kind == RangeRequest::Kind::Ranges ? status::partial_content
                                                               : status::ok);
  reply.header.set(field::content_type, type);
  if (range.kind == RangeRequest::Kind::Ranges) {
    reply.header.set(field::content_range, contentRange(r, size));
  }
  if (r.length <= k_inline_limit) {
    if (std::string body; readExactly(file.get(), r, body)) {
      // The server sets Content-Length from the body.
      StringResponse res{std::move(reply.header)};
      res.body() = std::move(body);
      return res;
    }
  }
  reply.header.set(field::content_length, std::to_string(r.length));
  reply.parts.push_back({{}, r.first, r.length});
  reply.fd = shareFd(std::move(file));
  return reply;
}

// Where the file open on `fd` is, as the kernel knows it; nullopt when
// /proc is not there to ask.
std::optional<std::string> pathOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<size_t>(n));
  return path;
}

// What a request may not see, resolved once per request.
class Privacy {
 public:
  explicit Privacy(const StaticTree& tree) : m_prefixes(tree.hidden_prefixes) {
    for (const std::string& path : tree.hidden_files) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) m_files.push_back({st.st_dev, st.st_ino});
    }
  }

  bool hiddenName(std::string_view name) const {
    for (const std::string& prefix : m_prefixes) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  }

  // Whether an element of the slash-separated `path` has a hidden name.
  bool hiddenPath(std::string_view path) const {
    while (!path.empty()) {
      const size_t slash = path.find('/');
      if (hiddenName(path.substr(0, slash))) return true;
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
    return false;
  }

  bool hiddenFile(dev_t dev, ino_t ino) const {
    for (const auto& [d, i] : m_files) {
      if (d == dev && i == ino) return true;
    }
    return false;
  }

  // Whether `fd`, opened beneath `root_fd`, really is at a hidden path: a
  // symbolic link in the tree can lead to a name the request could not say.
  bool hiddenTarget(int root_fd, int fd) const {
    const std::optional<std::string> root = pathOf(root_fd);
    const std::optional<std::string> file = pathOf(fd);
    if (!root || !file) return false;
    if (*file == *root) return false;
    const std::string below = *root == "/" ? *root : *root + "/";
    if (!file->starts_with(below)) return true;
    return hiddenPath(std::string_view(*file).substr(below.size()));
  }

 private:
  const std::vector<std::string>& m_prefixes;
  std::vector<std::pair<dev_t, ino_t>> m_files;
};

// `rel` opened beneath the root for reading; `followed` tells whether a
// symbolic link led there. Without one the file is at `rel` itself, whose
// names were checked already, so that only a link costs the look at where
// the file really is.
int openInTree(int root_fd, const std::string& rel, bool& followed) {
  // O_NONBLOCK: opening a FIFO must not hang the request.
  constexpr int k_flags = O_RDONLY | O_NONBLOCK;
  int fd = OpenBeneath(root_fd, rel, k_flags, Beneath::Auto, Links::Refuse);
  followed = fd < 0 && errno == ELOOP;
  if (followed) fd = OpenBeneath(root_fd, rel, k_flags);
  return fd;
}

// `rel` (relative to the root, "." for the root) joined with `name`.
std::string childPath(std::string_view rel, std::string_view name) {
  if (rel == ".") return std::string(name);
  std::string out(rel);
  out.push_back('/');
  out.append(name);
  return out;
}

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

Reply listDirectory(const Request& req, int root_fd, std::string_view rel, const Privacy& privacy,
                    OwnedFd dir_fd, const struct stat& st, std::string_view name) {
  const std::time_t mtime = st.st_mtim.tv_sec;
  if (auto early = checkPreconditions(req, mtime)) return std::move(*early);
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return openError(errno);
  dir_fd.release();
  std::vector<DirEntry> entries;
  int read_error = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      read_error = errno;
      break;
    }
    std::string_view entry_name = e->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (privacy.hiddenName(entry_name) || privacy.hiddenFile(st.st_dev, e->d_ino)) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Links to directories are listed as directories, like the tree serves them;
    // a link that leads out of the tree is listed, but as what it is not known.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      OwnedFd target(OpenBeneath(root_fd, childPath(rel, entry_name), O_PATH));
      struct stat target_st {};
      is_dir =
          target.get() >= 0 && ::fstat(target.get(), &target_st) == 0 && S_ISDIR(target_st.st_mode);
    }
    entries.push_back({std::string(entry_name), is_dir});
  }
  ::closedir(dir);
  if (read_error != 0) return openError(read_error);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  std::string title(name);
  if (title.back() != '/') title.push_back('/');
  std::string body;
  body.reserve(200 + entries.size() * 80);
  body += "<!doctype html>\n<meta charset=\"utf-8\">\n";
  body += "<meta name=\"viewport\" content=\"width=device-width\">\n<title>";
  AppendHtmlEscaped(body, title);
  body += "</title>\n<pre>\n";
  for (const DirEntry& entry : entries) {
    const char* slash = entry.is_dir ? "/" : "";
    // Every byte outside the unreserved set is escaped, so a name such as
    // "a:b" cannot pass for a scheme.
    body += "<a href=\"";
    AppendPathEscaped(body, entry.name);
    body += slash;
    body += "\">";
    AppendHtmlEscaped(body, entry.name);
    body += slash;
    body += "</a>\n";
  }
  body += "</pre>\n";

  StringResponse res{status::ok, 11};
  res.set(field::content_type, "text/html; charset=utf-8");
  setLastModified(res, mtime);
  res.body() = std::move(body);
  return res;
}

}  // namespace

RangeRequest ParseRange(std::string_view value, uint64_t size) {
  // RFC 9110 14.1.1: ranges-specifier = range-unit "=" range-set. A unit other
  // than bytes, and any syntax error, make the header one we ignore (14.2).
  value = trimSpace(value);
  const size_t eq = value.find('=');
  if (eq == std::string_view::npos || !equalsIgnoreCase(value.substr(0, eq), "bytes")) return {};
  std::string_view set = value.substr(eq + 1);
  RangeRequest out;
  size_t specs = 0;
  uint64_t total = 0;
  for (;;) {
    const size_t comma = set.find(',');
    // Empty list elements are allowed and skipped (RFC 9110 5.6.1).
    if (std::string_view range_spec = trimSpace(set.substr(0, comma)); !range_spec.empty()) {
      if (++specs > k_max_ranges) return {};
      const size_t dash = range_spec.find('-');
      if (dash == std::string_view::npos) return {};
      const std::string_view first_text = range_spec.substr(0, dash);
      const std::string_view last_text = range_spec.substr(dash + 1);
      if (first_text.empty()) {
        // suffix-range: the last n bytes; satisfiable when n > 0 (and, as we
        // never send an empty part, when there is a byte to send).
        auto n = parseDigits(last_text);
        if (!n) return {};
        if (*n > 0 && size > 0) {
          const uint64_t length = std::min(*n, size);
          out.ranges.push_back({size - length, length});
        }
      } else {
        // int-range: satisfiable when first-pos < size; last-pos is clipped.
        auto first = parseDigits(first_text);
        if (!first) return {};
        uint64_t last = size > 0 ? size - 1 : 0;
        if (!last_text.empty()) {
          auto given = parseDigits(last_text);
          if (!given || *given < *first) return {};
          last = std::min(last, *given);
        }
        if (*first < size) out.ranges.push_back({*first, last - *first + 1});
      }
      if (!out.ranges.empty()) total += out.ranges.back().length;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (specs == 0) return {};
  if (out.ranges.empty()) {
    out.kind = RangeRequest::Kind::Unsatisfiable;
    return out;
  }
  // RFC 9110 14.2 lets a server ignore overlapping or piecemeal ranges that
  // would cost more than the whole: send it whole instead.
  if (out.ranges.size() > 1 && total > size) return {};
  out.kind = RangeRequest::Kind::Ranges;
  return out;
}

RootDescriptor::~RootDescriptor() {
  for (const auto& opened : m_opened) ::close(opened->fd);
}

int RootDescriptor::Get(const std::string& root, bool again) {
  const Opened* current = m_current.load(std::memory_order_acquire);
  if (current && !again && current->root == root) return current->fd;
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard lock(m_mutex);
  current = m_current.load(std::memory_order_relaxed);
  if (current && current->root == root) {
    struct stat kept {
    }, now{};
    if (::fstat(current->fd, &kept) == 0 && ::fstat(fd, &now) == 0 && kept.st_dev == now.st_dev &&
        kept.st_ino == now.st_ino) {
      ::close(fd);
      return current->fd;
    }
  }
  const Opened* made = m_opened.emplace_back(new Opened{root, fd}).get();
  m_current.store(made, std::memory_order_release);
  return fd;
}

Reply ServeStatic(const StaticTree& tree, const Request& req) {
  std::string upath = req.path;
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  // A NUL cannot be in a file name, and the C calls would cut the path there.
  if (upath.find('\0') != std::string::npos) return notFound();
  // The URL's own shape decides about trailing slashes: the client resolves
  // relative links against the escaped form it sent.
  const std::string_view url = req.raw_path.empty() ? std::string_view(upath) : req.raw_path;
  const bool url_is_dir = url.back() == '/';
  if (upath.ends_with("/index.html")) return localRedirect(req, "./");

  // Cleaned as an absolute path, ".." cannot climb above "/"; the resolution
  // beneath the root's descriptor then keeps links from leading out.
  const std::string name = CleanPath(upath);
  const std::string rel = name == "/" ? std::string(".") : name.substr(1);
  const Privacy privacy(tree);
  if (privacy.hiddenPath(rel)) return notFound();
  const std::string root = tree.root.empty() ? std::string(".") : tree.root;
  RootDescriptor& descriptor = *tree.root_descriptor;
  int root_fd = descriptor.Get(root);
  if (root_fd < 0) return openError(errno);
  bool followed = false;
  int opened = openInTree(root_fd, rel, followed);
  if (opened < 0) {
    // The kept root may be a directory that was replaced since: the file is
    // looked for beneath what the path names now.
    const int err = errno;
    const int now = descriptor.Get(root, true);
    if (now >= 0 && now != root_fd) {
      root_fd = now;
      opened = openInTree(root_fd, rel, followed);
    } else {
      errno = err;
    }
  }
  OwnedFd file(opened);
  if (file.get() < 0) return openError(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return openError(errno);
  if (privacy.hiddenFile(st.st_dev, st.st_ino)) return notFound();
  if (followed && privacy.hiddenTarget(root_fd, file.get())) return notFound();

  if (S_ISDIR(st.st_mode)) {
    if (!url_is_dir) return localRedirect(req, escapedBaseName(req) + "/");
    bool index_followed = false;
    OwnedFd index(openInTree(root_fd, childPath(rel, "index.html"), index_followed));
    struct stat index_st {};
    if (index.get() >= 0 && ::fstat(index.get(), &index_st) == 0 && S_ISREG(index_st.st_mode) &&
        !privacy.hiddenFile(index_st.st_dev, index_st.st_ino) &&
        !(index_followed && privacy.hiddenTarget(root_fd, index.get()))) {
      return serveFile(req, std::move(index), index_st, "index.html");
    }
    return listDirectory(req, root_fd, rel, privacy, std::move(file), st, name);
  }
  if (url_is_dir) return localRedirect(req, "../" + escapedBaseName(req));
  // Devices, sockets and FIFOs are not published.
  if (!S_ISREG(st.st_mode)) return notFound();
  return serveFile(req, std::move(file), st, name);
}

}  // namespace kilnyard::http
