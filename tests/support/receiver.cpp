/*
 * Accepts loopback connections on one background thread and handles them one after another: read a
 * request, record it, then reply or keep the connection open. Tests wait on a condition variable
 * for recorded requests. The mutex guards the request list, the held descriptors and the stop
 * flag, while the list of statuses stays unchanged after construction.
 */
#include "support/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kilnyard::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Read until `done` says the buffer holds a whole request, the peer closes,
// or a few seconds pass.
bool readRequest(int fd, std::string& data, ReceivedRequest& request) {
  // Idle waits and reads share the 100 rounds. A silent peer is given up after about 10 seconds,
  // at 100 ms a round.
  for (int rounds = 0; rounds < 100; ++rounds) {
    // The head is parsed again each round until the body is complete, which just stores the same
    // values over again.
    const size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      std::string head = data.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      request.method = first.substr(0, first.find(' '));
      const size_t target_start = first.find(' ') + 1;
      // For "POST /x HTTP/1.1" the target starts at 5 and the next space is at 7, which gives
      // "/x".
      request.target = first.substr(target_start, first.find(' ', target_start) - target_start);
      while (line_end != std::string::npos) {
        const size_t next = head.find("\r\n", line_end + 2);
        std::string line = head.substr(
            line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          // A value of nothing but spaces finds no position, and the erase then empties it.
          value.erase(0, value.find_first_not_of(' '));
          request.headers[lower(line.substr(0, colon))] = value;
        }
        line_end = next;
      }
      if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        length = std::stoul(it->second);
      }
      // The 4 is the blank line that ends the head. Without a Content-Length the length is 0 and
      // the request is whole at once.
      if (data.size() >= head_end + 4 + length) {
        request.body = data.substr(head_end + 4, length);
        return true;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace

Receiver::Receiver(std::vector<int> statuses) : m_statuses(std::move(statuses)) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::listen(m_listen, 16) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error("receiver: cannot listen");
  }
  m_port = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket straight away.
  m_thread = std::thread([this] { serve(); });
}

Receiver::~Receiver() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  // Joining comes before the closes, as the thread may still be using these descriptors. It must
  // happen without the mutex, which serve() takes to see the flag.
  m_thread.join();
  for (int fd : m_held) ::close(fd);
  ::close(m_listen);
}

std::vector<ReceivedRequest> Receiver::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // A timeout isn't reported: the caller gets what has arrived and checks the size.
  m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
  return m_requests;
}

void Receiver::serve() {
  while (true) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
    pollfd p{m_listen, POLLIN, 0};
    // The short poll brings the loop back to the stop flag at least every 50 ms while no one
    // connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void Receiver::handle(int fd) {
  std::string data;
  ReceivedRequest request;
  const bool whole = readRequest(fd, data, request);
  int status = 0;
  {
    std::lock_guard lock(m_mutex);
    if (whole) {
      // Taken before the push, so it is this request's position. With statuses 500 and 201,
      // requests 0, 1 and 2 get 500, 201 and 201. For an empty list the subtraction wraps, but the
      // index then goes unused.
      const size_t index = std::min(m_requests.size(), m_statuses.size() - 1);
      if (!m_statuses.empty()) status = m_statuses[index];
      m_requests.push_back(std::move(request));
      m_changed.notify_all();
    }
    if (whole && m_statuses.empty()) {
      // Kept open so that the client sees silence and not a closed connection. The destructor
      // closes it.
      m_held.push_back(fd);
      return;
    }
  }
  // Status 0 means the request never became whole, and the connection closes without a reply.
  if (status != 0) {
    const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    [[maybe_unused]] ssize_t n = ::write(fd, reply.data(), reply.size());
  }
  ::close(fd);
}

}  // namespace kilnyard::testing
