// A loopback HTTP receiver for tests of outbound posts: it records every
// request and answers each with the next status of its script (the last one
// repeats), or never answers at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kilnyard::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  // Names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Receiver {
 public:
  // Answers with `statuses` in turn; with an empty list it accepts
  // connections and reads requests but never answers.
  explicit Receiver(std::vector<int> statuses = {201});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int port() const { return m_port; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // The requests so far, once there are at least `count` of them or
  // `timeout` passed.
  std::vector<ReceivedRequest> WaitFor(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void serve();
  void handle(int fd);

  std::vector<int> m_statuses;
  int m_listen = -1;
  int m_port = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<ReceivedRequest> m_requests;
  std::vector<int> m_held;  // connections never answered
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace kilnyard::testing
