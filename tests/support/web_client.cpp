#include "support/web_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "http/server.h"
#include "util/time.h"
#include "web/start_server.h"

namespace kilnyard::testing {

RouteClient::RouteClient() { RegisterRoutes(m_router); }

SentReply RouteClient::Send(http::beast_http::verb method, const std::string& target,
                            const std::string& host) const {
  http::beast_http::request<http::beast_http::string_body> message{method, target, 11};
  message.set(http::beast_http::field::host, host);
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, http::HandleMessage(m_router, std::move(message)),
                                      boost::asio::use_future);
  io.run();
  return Materialize(future.get());
}

std::shared_ptr<Build> MakeBuild(int64_t id, const std::string& branch, const std::string& created,
                                 Outcome outcome) {
  using namespace std::chrono_literals;
  auto parsed = ParseRFC3339(created);
  if (!parsed) throw std::invalid_argument(parsed.error());
  char prefix[16];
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
