// The only translation unit that includes spdlog: keeps its header-only cost
// in one place. Both loggers write through one buffered sink whose own thread
// does the writing, so that a request thread never waits on standard error.
#define SPDLOG_LEVEL_NAMES \
  { "trace", "debug", "info", "warning", "error", "fatal", "off" }
#include "util/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace kilnyard {
namespace {

// Lines are appended to a buffer under a short lock; a writer thread takes
// the whole buffer and writes it to standard error with one write(2), so
// that under load many lines share a system call and no caller waits for
// one. The first line of a batch wakes the writer, which lets the lines of
// the next millisecond join it; so a line reaches the file within a few
// milliseconds (and the writer looks at least every 100 ms); exit and fatal
// entries drain everything first.
class StderrWriter {
 public:
  StderrWriter() : m_thread([this] { run(); }) {}
  ~StderrWriter() { stop(); }

  void Append(std::string_view text) {
    bool wake = false;
    {
      std::lock_guard lock(m_mutex);
      // Only the first line of a batch wakes the writer: one wake-up per
      // batch, not per line.
      wake = m_pending.empty() && !m_busy;
      m_pending.append(text);
    }
    if (wake) m_wake.notify_one();
  }

  // Return once everything appended before the call is written.
  void Drain() {
    std::unique_lock lock(m_mutex);
    const uint64_t target = m_appended_gen + 1;
    ++m_appended_gen;
    m_wake.notify_one();
    m_drained.wait(lock, [&] { return m_written_gen >= target || m_stopped; });
  }

  void stop() {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
      m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  static void writeAll(const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  void run() {
    std::string batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return !m_pending.empty() || m_stopping || m_appended_gen != m_written_gen;
      });
      m_busy = true;
      if (!m_stopping && m_appended_gen == m_written_gen && !m_pending.empty()) {
        // Let the lines of a busy moment gather into one write.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
      }
      const uint64_t gen = m_appended_gen;
      batch.swap(m_pending);
      const bool stopping = m_stopping;
      lock.unlock();
      writeAll(batch);
      batch.clear();
      lock.lock();
      m_busy = false;
      m_written_gen = gen;
      m_drained.notify_all();
      if (stopping && m_pending.empty()) break;
    }
    m_stopped = true;
    m_drained.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_drained;
  std::string m_pending;
  uint64_t m_appended_gen = 0;  // drain requests made
  uint64_t m_written_gen = 0;   // drain requests met
  bool m_stopping = false;
  bool m_stopped = false;
  bool m_busy = false;  // the writer is gathering or writing: no need to wake it
  std::thread m_thread;
};

StderrWriter& writer() {
  // Never destroyed: loggers may be used from static destructors; the exit
  // handler drains it instead.
  static StderrWriter* w = [] {
    auto* made = new StderrWriter();
    std::atexit([] { writer().stop(); });
    return made;
  }();
  return *w;
}

// The spdlog sink in front of the writer: formats, then appends.
class BufferedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    writer().Append(std::string_view(formatted.data(), formatted.size()));
  }
  void flush_() override { writer().Drain(); }
};

spdlog::logger& leveled() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("kilnyard", std::make_shared<BufferedStderrSink>());
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %v", spdlog::pattern_time_type::utc);
    l->set_level(spdlog::level::info);
    // Info entries (one a request, on busy servers) are written by the
    // writer on its own; warnings and worse are rare and wait until written,
    // so that they are on standard error when the call returns.
    l->flush_on(spdlog::level::warn);
    return l;
  }();
  return *logger;
}

}  // namespace

void LogInfo(std::string_view message) { leveled().info("{}", message); }
void LogWarning(std::string_view message) { leveled().warn("{}", message); }
void LogError(std::string_view message) { leveled().error("{}", message); }

void LogFatal(std::string_view message) {
  leveled().critical("{}", message);
  std::fflush(stdout);
  std::exit(1);
}

void FlushLogs() { writer().Drain(); }

void PlainLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp);
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // Through the same writer, so that it keeps its place among the others;
  // the loader's few lines are written before the call returns.
  writer().Append(out);
  writer().Drain();
}

void PlainFatal(std::string_view line) {
  PlainLog(line);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace kilnyard
