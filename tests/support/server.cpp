/*
 * Runs child processes and talks HTTP to them for the tests. Output of a child goes to files,
 * which the waiting methods read again every 10 ms to find a log text or the listening port. A
 * server's exit status is collected once and remembered, and its destructor kills it if needed and
 * then searches its error log for sanitizer reports. The HTTP helpers give back an empty or
 * partial result where the connection fails, and don't throw.
 */
#include "support/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "runner/process.h"
#include "util/fd.h"

namespace kilnyard::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// A file that can't be opened reads as an empty string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Start `argv` in `cwd` with `env` added, standard output to `out_path` and
// standard error to `err_path` (the same file when the paths are equal).
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::vector<std::string>& env, const std::string& out_path,
            const std::string& err_path) {
  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Equal paths are opened only once. Two separate opens would each have their own file position,
  // and the two streams would write over each other.
  UniqueFd err(err_path == out_path
                   ? -1
                   : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return -1;
  ProcessSpec job;
  job.argv = argv;
  job.cwd = cwd;
  job.env = env;
  auto pid = StartProcess(job, out.get(), err.valid() ? err.get() : out.get());
  return pid ? *pid : -1;
}

// The sanitizer report in `err`, from its first line; empty when there is
// none. Only whole lines in the sanitizers' own shapes count: the server's log
// quotes commit messages and build output, which may name a sanitizer too.
//   ==PID==ERROR: AddressSanitizer: ...   (also LeakSanitizer)
//   WARNING: ThreadSanitizer: ...
//   SUMMARY: UndefinedBehaviorSanitizer: ...
//   file:line:col: runtime error: ...
bool isSanitizerLine(std::string_view line) {
  // Anchored at the start of the line and compiled once. "==12==ERROR: AddressSanitizer: x"
  // matches, but the same text after a log prefix doesn't.
  static const std::regex shapes(
      R"(^(==[0-9]+==ERROR: [A-Za-z]+Sanitizer: |WARNING: ThreadSanitizer: |SUMMARY: [A-Za-z]+Sanitizer: |[^ :]+:[0-9]+:[0-9]+: runtime error: ))");
  return std::regex_search(line.begin(), line.end(), shapes);
}

std::string sanitizerReport(const std::string& err) {
  for (size_t at = 0; at < err.size();) {
    // A last line without a newline ends at the end of the text, and the step to end + 1 then
    // stops the loop.
    const size_t end = std::min(err.find('\n', at), err.size());
    if (isSanitizerLine(std::string_view(err).substr(at, end - at))) return err.substr(at);
    at = end + 1;
  }
  return {};
}

// Follows the shell's convention: exit code 2 stays 2, and death by SIGKILL, signal 9, becomes
// 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

// Status 0 tells the caller that no complete response was read, whether the connection failed or
// the answer was malformed.
HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body) {
  HttpReply reply;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(120));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    // The 11 is Beast's notation for HTTP/1.1.
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    bool has_host = false;
    for (const auto& [name, value] : headers) {
      // A caller can send a Host of its own; the default below is added only when there is none.
      if (beast::iequals(name, "host")) has_host = true;
      req.set(name, value);
    }
    if (!has_host) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises Beast's default limit to 4 GiB, so that large bodies aren't refused.
    parser.body_limit(1ull << 32);
    // The answer to a HEAD may announce a Content-Length but carries no body. Without this the
    // parser would wait for bytes that don't come.
    if (req.method() == bhttp::verb::head) parser.skip(true);
    bhttp::read(stream, buffer, parser);
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace(name, std::string(field.value()));
    }
    reply.body = std::move(res.body());
  } catch (const std::exception&) {
    reply.status = 0;
  }
  return reply;
}

// Sends the bytes as they are, so malformed requests can be tried too. The read loop has no exit
// of its own: the peer's close arrives as an exception, and what was received until then is
// returned.
std::string RawExchange(int port, const std::string& raw, std::chrono::milliseconds timeout) {
  std::string received;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    stream.expires_after(timeout);
    asio::write(stream, asio::buffer(raw));
    char buf[65536];
    for (;;) {
      stream.expires_after(timeout);
      size_t n = stream.read_some(asio::buffer(buf));
      received.append(buf, n);
    }
  } catch (const std::exception&) {
  }
  return received;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& env) {
  char tmpl[] = "/tmp/kilnyard-cmd-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  CommandResult result;
  // The same path twice puts both streams in one file, in the order written. A file also can't
  // fill up and block the child as an unread pipe would.
  pid_t pid = spawn(argv, cwd, env, tmpl, tmpl);
  if (pid > 0) {
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child is collected.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decodeStatus(status);
  }
  result.output = readWhole(tmpl);
  unlink(tmpl);
  return result;
}

std::string KilnyardBinary() {
  const char* p = std::getenv("KILNYARD_BINARY");
  return p ? p : KILNYARD_DEFAULT_BINARY;
}

std::string SourceDir() {
  const char* p = std::getenv("KILNYARD_SOURCE_DIR");
  return p ? p : KILNYARD_DEFAULT_SOURCE_DIR;
}

int FreePort() {
  asio::io_context io;
  // Port 0 makes the system pick. The acceptor closes on return, so the number isn't reserved for
  // the caller.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

ServerProcess::ServerProcess(std::string cwd, std::vector<std::string> args,
                             const std::vector<std::string>& env,
                             const std::vector<std::string>& launcher)
    : m_cwd(std::move(cwd)),
      m_out_path(m_cwd + "/server.stdout"),
      m_err_path(m_cwd + "/server.stderr") {
  args.insert(args.begin(), KilnyardBinary());
  // Goes in front of the binary: launcher {"wrap"} with argument "start" gives wrap, the binary,
  // start.
  args.insert(args.begin(), launcher.begin(), launcher.end());
  m_pid = spawn(args, m_cwd, env, m_out_path, m_err_path);
}

ServerProcess::~ServerProcess() {
  // Once a status is stored the process has been collected and its number may belong to another,
  // so it must not be signalled.
  if (m_pid > 0 && !m_status) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  // In a sanitizer build a fault in the server may surface only as a report on
  // its standard error (a thread race does not stop it; a halted server may
  // look like one that refused a request), so every test that started one
  // fails on it.
  if (m_pid > 0) {
    // Read after the process has ended, so the report is complete. This also covers servers that
    // exited earlier.
    const std::string report = sanitizerReport(Stderr());
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a destructor.
    EXPECT_TRUE(report.empty()) << "sanitizer report from the kilnyard server:\n" << report;
  }
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be collected only once, so later calls answer from the stored status.
  if (m_status) return m_status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_status = decodeStatus(status);
      return m_status;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Searches the whole log since the start, so a text logged before the call matches at once.
bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look catches text written during the final sleep.
  return Stderr().find(text) != std::string::npos;
}

std::optional<int> ServerProcess::WaitListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string err = Stderr();
    size_t at = err.find("listening on ");
    if (at != std::string::npos) {
      size_t eol = err.find('\n', at);
      // Waits for the end of the line, as a half-written one could give a port with digits cut
      // off.
      if (eol != std::string::npos) {
        std::string line = err.substr(at, eol - at);
        return std::atoi(line.c_str() + line.rfind(':') + 1);
      }
    }
    if (WaitExit(0ms)) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::string ServerProcess::Stderr() const { return readWhole(m_err_path); }
std::string ServerProcess::Stdout() const { return readWhole(m_out_path); }

}  // namespace kilnyard::testing
