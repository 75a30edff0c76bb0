/*
 * Carries build events from the threads that report them to one worker that talks to the outside.
 * Queued, Started and Ended put events in m_waiting through push; work takes them out one at a
 * time, and handle posts the forge status first and then announces an ended build. One mutex and
 * one condition variable serve the queue, the token, the stop flag and the retry pauses, and the
 * mutex is released while an event is handled. Stop lets the queue drain, then interrupts whatever
 * the worker is waiting on and joins it.
 */
#include "runner/outbound.h"

#include <fcntl.h>
#include <unistd.h>

#include "runner/notify.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/log.h"

namespace kilnyard {
namespace {

std::string_view momentName(BuildMoment moment) {
  switch (moment) {
    case BuildMoment::Queued:
      return "queued";
    case BuildMoment::Started:
      return "started";
    case BuildMoment::Ended:
      break;
  }
  return "ended";
}

// A 404 or 401 is final, since the same request would meet the same answer; a missing reply, a 503
// or a 429 may pass.
bool retryable(const Result<http::ClientReply>& reply) {
  return !reply || reply->status >= 500 || reply->status == 429;
}

bool succeeded(const Result<http::ClientReply>& reply) {
  return reply && reply->status >= 200 && reply->status < 300;
}

// "502 Bad Gateway: {...}" cut to a line's length, or the error.
std::string failure(const Result<http::ClientReply>& reply) {
  // Status 502 with the body "down" gives "502 down". The 200 bytes are counted before escaping.
  if (!reply) return reply.error();
  std::string text = std::to_string(reply->status);
  if (!reply->body.empty()) {
    text.push_back(' ');
    text.append(std::string_view(reply->body).substr(0, 200));
  }
  return LogEscape(text);
}

// The token file's content without the line end an editor leaves.
Result<std::string> readToken(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Error{text.error()};
  std::string token = std::move(*text);
  // Trims the end alone: "abc \r\n" becomes "abc", while spaces in front stay.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  return token;
}

}  // namespace

std::string BuildPageURL(const Config& config, int64_t id) {
  return ServerURL(config) + "/build/" + std::to_string(id);
}

Outbound::Outbound(const Config& config, BuildLog& log, Limits limits)
    : m_config(config),
      m_log(log),
      m_limits(limits),
      m_forge(!config.ForgeStatus.empty()),
      m_announce(!config.NotifyURL.empty() || !config.NotifyEmail.empty()) {
  // Without a thread, push and Stop return early, so an Outbound with nothing to send needs no
  // special care from its owner.
  if (!m_forge && !m_announce) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    m_stop_read = UniqueFd(fds[0]);
    m_stop_write = UniqueFd(fds[1]);
  }
  // Comes before the thread starts, so that the first post already has the token.
  Reload();
  m_thread = std::thread([this] { work(); });
}

Outbound::~Outbound() { Stop(std::chrono::milliseconds(0)); }

void Outbound::Queued(const std::shared_ptr<const Build>& build) {
  if (m_forge) push(BuildMoment::Queued, build);
}

void Outbound::Started(const std::shared_ptr<const Build>& build) {
  if (m_forge) push(BuildMoment::Started, build);
}

// Announcements concern ended builds alone, so this is the one event queued when no forge is set.
void Outbound::Ended(const std::shared_ptr<const Build>& build) {
  if (m_forge || m_announce) push(BuildMoment::Ended, build);
}

void Outbound::push(BuildMoment moment, const std::shared_ptr<const Build>& build) {
  if (!build) return;
  std::lock_guard lock(m_mutex);
  // Also refuses events after Stop, when no worker is left to take them.
  if (m_stopped || !m_thread.joinable()) return;
  if (m_waiting.size() >= m_limits.max_waiting) {
    const Event& oldest = m_waiting.front();
    LogWarning("outbound queue full: dropped the " + std::string(momentName(oldest.moment)) +
               " event of build " + std::to_string(oldest.build->ID));
    m_waiting.pop_front();
  }
  m_waiting.push_back({moment, build});
  // Stop may be waiting on the same condition variable, so waking a single waiter could miss the
  // worker.
  m_changed.notify_all();
}

void Outbound::Reload() {
  if (m_config.ForgeTokenFile.empty()) return;
  // The file is read before locking, so a slow disk does not hold up push or the worker.
  auto token = readToken(m_config.ForgeTokenFile);
  if (!token) {
    // The error names the file, never its content.
    LogError("ForgeTokenFile: " + token.error());
    return;
  }
  std::lock_guard lock(m_mutex);
  m_token = std::move(*token);
}

void Outbound::Stop(std::chrono::milliseconds grace) {
  size_t dropped = 0;
  {
    std::unique_lock lock(m_mutex);
    if (!m_thread.joinable()) return;
    // An empty queue is not enough: the last event may still be on its way, which m_busy shows.
    // With a grace of 0 this tests once and goes on.
    m_changed.wait_for(lock, grace, [this] { return m_waiting.empty() && !m_busy; });
    dropped = m_waiting.size();
    m_waiting.clear();
    // Must be set before the Abort below: the cut request comes back as an error, and pause has to
    // see the flag for send to give up instead of trying again.
    m_stopped = true;
    m_changed.notify_all();
  }
  if (dropped > 0)
    LogWarning("outbound queue stopped: dropped " + std::to_string(dropped) + " events");
  m_client.Abort();
  if (m_stop_write.valid()) {
    const char byte = 1;
    // Nothing in this class reads the byte back.
    [[maybe_unused]] ssize_t n = ::write(m_stop_write.get(), &byte, 1);
  }
  // Joined without the lock, which the worker needs to finish its event. A later Stop then finds
  // no joinable thread and returns.
  m_thread.join();
}

void Outbound::work() noexcept {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_changed.wait(lock, [this] { return m_stopped || !m_waiting.empty(); });
    if (m_stopped) return;
    Event event = std::move(m_waiting.front());
    m_waiting.pop_front();
    // Set under the same lock as the pop, so Stop cannot see an empty queue and an idle worker
    // while this event is in hand.
    m_busy = true;
    lock.unlock();
    // An exception leaving this noexcept function would end the whole process; caught here, it
    // costs one event.
    try {
      handle(event);
    } catch (const std::exception& e) {
      LogError("outbound: " + std::string(e.what()));
    }
    lock.lock();
    m_busy = false;
    m_changed.notify_all();
  }
}

void Outbound::handle(const Event& event) {
  const std::string page_url = BuildPageURL(m_config, event.build->ID);
  if (m_forge) postStatus(event, page_url);
  if (m_announce && event.moment == BuildMoment::Ended) announce(*event.build, page_url);
}

void Outbound::postStatus(const Event& event, const std::string& page_url) {
  ForgeTarget target{
      m_config.ForgeStatus, m_config.ForgeURL, m_config.ForgeRepo, m_config.ForgeContext, {}};
  {
    // A copy, so that the lock is not held during the request and a Reload meanwhile affects the
    // next post.
    std::lock_guard lock(m_mutex);
    target.token = m_token;
  }
  const Build& build = *event.build;
  std::string outcome;
  bool posted = false;
  // A request that cannot be built is noted like a failed post, without any attempt to send.
  auto request = ForgeStatusRequest(target, build, event.moment, page_url);
  if (!request) {
    outcome = "failed: " + request.error();
  } else {
    auto reply = send(*request);
    posted = succeeded(reply);
    outcome = posted ? std::string(ForgeState(target.forge, build, event.moment)) + " posted"
                     : "failed: " + failure(reply);
  }
  const std::string line = "forge status of build " + std::to_string(build.ID) + ": " + outcome;
  if (posted) {
    LogInfo(line);
  } else {
    LogWarning(line);
  }
  // Noted only when it changes, so that a save is not spent on a repeat.
  auto current = m_log.Get(build.ID);
  // If Started yields the same text as Queued did, the second save is skipped.
  if (current && current->ForgeStatusPosted == outcome) return;
  if (Status noted = m_log.Amend(build.ID, [&](Build& b) { b.ForgeStatusPosted = outcome; });
      !noted) {
    LogError("unable to save db: " + noted.error());
  }
}

void Outbound::announce(const Build& build, const std::string& page_url) {
  std::optional<BuildStatus> previous;
  // Looked up when the event is handled, not when it was queued.
  if (auto earlier = m_log.PreviousStopped(build.Branch, build.ID)) previous = StatusOf(*earlier);
  if (!ShouldNotify(m_config.NotifyOn, previous, StatusOf(build))) return;
  const std::string id = std::to_string(build.ID);
  if (!m_config.NotifyURL.empty()) {
    auto reply = send(NotifyRequest(m_config, build, previous, page_url));
    if (succeeded(reply)) {
      LogInfo("build " + id + " announced to NotifyURL");
    } else {
      LogWarning("announcing build " + id + " to NotifyURL failed: " + failure(reply));
    }
  }
  // Tried whether or not the post above succeeded. Unlike the post, a mail gets a single attempt.
  if (!m_config.NotifyEmail.empty()) {
    const std::string mail = NotifyMail(m_config.NotifyEmail, build, previous, page_url);
    if (Status sent = SendMail(m_config.SendmailCommand, mail, m_stop_read.get()); !sent) {
      LogWarning("mailing build " + id + " failed: " + sent.error());
    } else {
      LogInfo("build " + id + " mailed");
    }
  }
}

// With the default limits a request is tried up to 4 times with pauses of 1, 2 and 4 seconds. At
// 10 seconds an attempt that makes about 47 seconds, during which later events wait.
Result<http::ClientReply> Outbound::send(const http::ClientRequest& request) {
  auto reply = m_client.Send(request, m_limits.timeout);
  std::chrono::milliseconds wait = m_limits.backoff;
  for (int attempt = 0; attempt < m_limits.retries && retryable(reply); ++attempt) {
    if (pause(wait)) break;
    wait *= 2;
    reply = m_client.Send(request, m_limits.timeout);
  }
  return reply;
}

bool Outbound::pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  // A push also signals m_changed, but the condition is tested again, so only Stop or the full
  // wait ends the pause. Call it without holding m_mutex.
  return m_changed.wait_for(lock, wait, [this] { return m_stopped; });
}

}  // namespace kilnyard
