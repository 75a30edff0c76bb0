/*
 * Drives the service's routes inside the test process and makes sample build records. RouteClient
 * loads the log of its own Service and registers the routes on its router; Send() then runs
 * HandleMessage as a coroutine on m_io, in the calling thread, and returns the finished reply.
 * Requests, Add() and WaitForBuilds() work on that one service, while MakeBuild() and
 * HtmlUnescape() need no client.
 */
#include "support/web_client.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "http/server.h"
#include "util/time.h"
#include "web/start_server.h"
#include "web/templates.h"

namespace kilnyard::testing {

RouteClient::RouteClient(const Config& config, std::optional<ScriptTemplates> scripts) {
  if (!scripts) {
    scripts = ScriptTemplates{std::string(k_default_install_tpl), std::string(k_default_test_tpl)};
  }
  m_service =
      std::make_unique<Service>(config, std::move(*scripts), std::make_unique<LocalRunner>());
  // The loader's note about a new db.json is not what the tests look at.
  ::testing::internal::CaptureStderr();
  // The result is checked only after the capture has ended, so a throw does not leave stderr
  // captured.
  const Status loaded = m_service->log.Load();
  ::testing::internal::GetCapturedStderr();
  if (!loaded) throw std::runtime_error(loaded.error());
  RegisterRoutes(m_router, *m_service);
}

void RouteClient::Add(const Build& build) {
  auto added = m_service->log.Append(build);
  if (!added) throw std::runtime_error(added.error());
}

SentReply RouteClient::Send(http::beast_http::verb method, const std::string& target,
                            const std::string& host) const {
  // Beast encodes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::beast_http::request<http::beast_http::string_body> message{method, target, 11};
  message.set(http::beast_http::field::host, host);
  return Send(std::move(message));
}

SentReply RouteClient::Send(http::beast_http::request<http::beast_http::string_body> message,
                            const std::string& peer) const {
  // run() leaves the context stopped once it is out of work. Without restart() the next run()
  // would return at once and future.get() would wait forever.
  m_io.restart();
  auto future = boost::asio::co_spawn(
      m_io, http::HandleMessage(m_router, std::move(message), http::Transport::Plain, peer),
      boost::asio::use_future);
  m_io.run();
  // get() rethrows an exception that escaped the coroutine.
  return Materialize(future.get());
}

bool RouteClient::WaitForBuilds(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool running = false;
    // A run ends with the removal of its work directory.
    for (const auto& b : m_service->log.Snapshot()) {
      // The work directory is the parent of BuildPath: /data/build-abc123 for
      // /data/build-abc123/kilnyard.
      running = running || !b->StoppedAt ||
                std::filesystem::exists(std::filesystem::path(b->BuildPath).parent_path());
    }
    if (!running) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::shared_ptr<Build> MakeBuild(int64_t id, const std::string& branch, const std::string& created,
                                 Outcome outcome) {
  using namespace std::chrono_literals;
  auto parsed = ParseRFC3339(created);
  if (!parsed) throw std::invalid_argument(parsed.error());
  char prefix[16];
  // An id of 7 gives "c0de0007"; with 32 times 'e' after it the hash has the usual 40 digits.
  std::snprintf(prefix, sizeof prefix, "%08llx", 0xc0de0000ULL + static_cast<unsigned>(id));
  auto b = std::make_shared<Build>();
  b->ID = id;
  b->Commit = Commit{std::string(prefix) + std::string(32, 'e'), *parsed - 1h,
                     "commit " + std::to_string(id), "Ann Author", std::nullopt};
  b->Branch = branch;
  b->CreatedAt = *parsed;
  b->Slug = "build-" + branch + "-" + b->Commit->Hash;
  b->BuildPath = "/data/build-abc123/kilnyard";
  b->ArtifactPath = "/data/" + b->Slug;
  b->StartedAt = *parsed + 1s;
  // A running build keeps StoppedAt unset, which is what WaitForBuilds() tests. Otherwise the
  // duration matches the times: 91.5 s less the 1 s start offset is 90.5 s.
  if (outcome != Outcome::Running) {
    b->StoppedAt = *parsed + 91500ms;
    b->Duration = 90500ms;
    b->Stdout = "\nbuilt " + std::to_string(id) + "\n";
  }
  if (outcome == Outcome::Failed) b->StatusCode = 2;
  return b;
}

std::string HtmlUnescape(const std::string& html) {
  static const std::pair<std::string, char> k_entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  // One pass that never rereads its output: "&amp;lt;" becomes "&lt;", not "<". Unlisted entities
  // are copied unchanged.
  for (size_t i = 0; i < html.size();) {
    bool matched = false;
    for (const auto& [entity, c] : k_entities) {
      if (html.compare(i, entity.size(), entity) == 0) {
        out += c;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += html[i++];
  }
  return out;
}

}  // namespace kilnyard::testing
