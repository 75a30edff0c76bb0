// The outbound queue: commit statuses and announcements of builds, posted
// by one thread of their own from a bounded queue, so that a forge or a
// receiver that is slow or down never delays or fails a build. Events are
// handled in the order they came, so a build's pending state always goes
// out before its final one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/client.h"
#include "runner/build_events.h"
#include "runner/forge_status.h"
#include "store/build_log.h"
#include "store/config.h"
#include "util/fd.h"

namespace kilnyard {

// The page of build `id` as others reach it: PublicURL, or else the scheme
// and Addr (the host's name when Addr names no host), then "/build/" and
// the ID.
std::string BuildPageURL(const Config& config, int64_t id);

class Outbound final : public BuildEvents {
 public:
  struct Limits {
    // Events waiting at most; the oldest is dropped for a new one.
    size_t max_waiting = 256;
    // Attempts after the first, on a failed connection or a 5xx or 429
    // reply, waiting `backoff`, then twice that, and so on.
    int retries = 3;
    std::chrono::milliseconds backoff{1000};
    // The whole of one attempt.
    std::chrono::milliseconds timeout{10000};
  };

  // `config` and `log` outlive the queue; the outcome of each status post
  // is noted in the build's record (ForgeStatusPosted). Reads the forge's
  // token, and starts the thread when there is anything to send.
  Outbound(const Config& config, BuildLog& log, Limits limits);
  explicit Outbound(const Config& config, BuildLog& log) : Outbound(config, log, Limits{}) {}
  // Stops at once (no grace).
  ~Outbound() override;
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  void Queued(const std::shared_ptr<const Build>& build) override;
  void Started(const std::shared_ptr<const Build>& build) override;
  void Ended(const std::shared_ptr<const Build>& build) override;

  // Read ForgeTokenFile again (SIGHUP); the old token stays when it cannot
  // be read.
  void Reload();

  // Give the events still waiting up to `grace` to go out, then drop the
  // rest, cut the request in flight short and end the thread. Idempotent.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct Event {
    BuildMoment moment;
    std::shared_ptr<const Build> build;
  };

  void push(BuildMoment moment, const std::shared_ptr<const Build>& build);
  void work() noexcept;
  void handle(const Event& event);
  void postStatus(const Event& event, const std::string& page_url);
  void announce(const Build& build, const std::string& page_url);
  // `request` sent, and sent again as Limits say; the last outcome.
  Result<http::ClientReply> send(const http::ClientRequest& request);
  // Whether Stop cut the wait of `wait` short.
  bool pause(std::chrono::milliseconds wait);

  const Config& m_config;
  BuildLog& m_log;
  const Limits m_limits;
  const bool m_forge;
  const bool m_announce;
  http::Client m_client;
  // Readable once Stop ends waiting: a sendmail still running is killed.
  UniqueFd m_stop_read;
  UniqueFd m_stop_write;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Event> m_waiting;
  bool m_busy = false;
  bool m_stopped = false;
  // The forge's API token; guarded by m_mutex.
  std::string m_token;
  std::thread m_thread;
};

}  // namespace kilnyard
