/*
 * Tests a page cache in three layers: the store of rendered pages by key and stamp, the coroutine
 * that serves a request from it by way of a worker pool, and the index and build page handlers on
 * a real service. The last part makes one change after another to the build log and the clock, and
 * after each compares the cached replies with fresh renders of the same state. Cached replies are
 * also compared by the address of their body buffer, which tells a hit from a new render with
 * equal text. Coroutines run on an io_context that the test thread drives itself.
 */
#include "web/page_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "support/fixture_repo.h"
#include "support/replies.h"
#include "support/runners.h"
#include "support/tempdir.h"
#include "support/web_client.h"
#include "util/worker_pool.h"
#include "web/pages.h"
#include "web/templates.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::SentReply;

std::shared_ptr<const CachedPage> pageOf(std::string body) {
  auto page = std::make_shared<CachedPage>();
  page->body = std::move(body);
  page->content_type = "text/html; charset=utf-8";
  return page;
}

TEST(PageCache, KeepsPagesByStampAndDropsTheLeastRecentlyUsed) {
  // Three bodies of 1000 bytes exceed the bound of 2600 whatever else is counted; the spare 600
  // leaves room for what two entries cost beyond their bodies.
  const std::string big(1000, 'x');
  // Room for two pages of this size, not three.
  PageCache cache(2 * big.size() + 600);
  const PageStamp stamp{7, 100, {3, 4}};
  cache.Store("a", stamp, pageOf(big));
  cache.Store("b", stamp, pageOf(big));
  // This lookup is also a use: it makes "a" more recent than "b", which decides what the third
  // Store drops.
  ASSERT_TRUE(cache.Find("a", stamp));
  // Anything of the stamp differing is a miss.
  for (const PageStamp& other :
       {PageStamp{8, 100, {3, 4}}, PageStamp{7, 101, {3, 4}}, PageStamp{7, 100, {4, 3}}}) {
    // The order inside the list counts too: {4, 3} does not match {3, 4}. A miss leaves the entry
    // in place, since "a" is found under its own stamp afterwards.
    EXPECT_FALSE(cache.Find("a", other));
  }
  // "a" was used last: "b" goes.
  cache.Store("c", stamp, pageOf(big));
  EXPECT_TRUE(cache.Find("a", stamp));
  EXPECT_FALSE(cache.Find("b", stamp));
  EXPECT_TRUE(cache.Find("c", stamp));
  EXPECT_LE(cache.Bytes(), 2 * big.size() + 600);

  // A new render of a key replaces the old one.
  const PageStamp later{9, 100, {}};
  cache.Store("a", later, pageOf("new"));
  // A key holds one page at a time, so the old stamp misses although its page was kept until now.
  EXPECT_FALSE(cache.Find("a", stamp));
  ASSERT_TRUE(cache.Find("a", later));
  EXPECT_EQ(cache.Find("a", later)->body, "new");

  // Too big for the bound, or no bound at all: not kept.
  cache.Store("huge", stamp, pageOf(std::string(5000, 'y')));
  EXPECT_FALSE(cache.Find("huge", stamp));
  PageCache none(0);
  none.Store("a", stamp, pageOf("x"));
  EXPECT_FALSE(none.Find("a", stamp));
  EXPECT_EQ(none.Bytes(), 0u);
}

// Runs `task` to its end on `io`.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  // co_spawn only queues the task; it runs inside io.run(). An io_context that has run out of work
  // stays stopped, and a later run() would return at once without restart(), leaving get() to wait
  // forever. get() also rethrows what the task threw.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

TEST(PageCache, ConcurrentRequestsShareOneRender) {
  // With no room to keep pages, only the render in flight is shared.
  for (size_t bound : {size_t{0}, size_t{1} << 20}) {
    SCOPED_TRACE(bound);
    PageCache cache(bound);
    WorkerPool pool(2, 16);
    asio::io_context io;
    auto renders = std::make_shared<std::atomic<int>>(0);
    // The counter is shared by pointer because the function is copied, and atomic because the pool
    // has two threads.
    std::function<RenderOutcome()> render = [renders] {
      ++*renders;
      return SharedOutcome(pageOf("<p>page</p>"));
    };
    std::vector<std::future<http::Reply>> replies;
    replies.reserve(8);
    for (int i = 0; i < 8; ++i) {
      // Nothing starts before io.run(), so all eight requests are in line before the first render
      // can begin. They use the same key and stamp, which is what lets them share it.
      replies.push_back(asio::co_spawn(
          io, ServeCached(&cache, &pool, "k", PageStamp{1, 0, {}}, render), asio::use_future));
    }
    io.run();
    EXPECT_EQ(renders->load(), 1);
    const std::string* shared = nullptr;
    for (auto& reply : replies) {
      // run() returns once the coroutines are done, so get() does not block here.
      http::Reply r = reply.get();
      ASSERT_TRUE(std::holds_alternative<http::SharedResponse>(r));
      const auto& res = std::get<http::SharedResponse>(r);
      EXPECT_EQ(res.result_int(), 200u);
      // One buffer for all, never copied.
      if (!shared) shared = res.body().get();
      EXPECT_EQ(res.body().get(), shared);
      EXPECT_EQ(testing::Materialize(r).body, "<p>page</p>");
    }
  }
}

TEST(PageCache, AFullPoolAnswers503AndErrorsAreNotKept) {
  PageCache cache(1 << 20);
  // One worker and no waiting places: while that worker is held, the next task is refused at once.
  WorkerPool pool(1, 0);
  asio::io_context io;
  // Hold the only worker.
  std::promise<void> release;
  // Occupies the worker until the promise is fulfilled. The test waits for the pool's load to rise
  // after posting it, so that the request below meets a pool that is known to be full.
  struct Blocker final : WorkerPool::Task {
    std::shared_future<void> until;
    void Run() override { until.wait(); }
    void Refuse() override {}
  };
  auto blocker = std::make_unique<Blocker>();
  blocker->until = release.get_future().share();
  ASSERT_TRUE(pool.TryPost(std::move(blocker)));
  while (pool.Load() == 0) std::this_thread::yield();

  int renders = 0;
  std::function<RenderOutcome()> render = [&renders] {
    ++renders;
    return OwnOutcome(http::TextError(http::beast_http::status::not_found, "nope"));
  };
  SentReply busy =
      testing::Materialize(runOn(io, ServeCached(&cache, &pool, "k", PageStamp{}, render)));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "too many pages being rendered; try again later\n");
  // The refused request was answered without calling the render function.
  EXPECT_EQ(renders, 0);
  // The held worker has to be free before the next request, or that one could get a 503 as well;
  // hence the wait for the load to fall to zero after this.
  release.set_value();
  while (pool.Load() != 0) std::this_thread::yield();

  // A reply of its own goes out as it is, and is rendered again next time.
  for (int i = 1; i <= 2; ++i) {
    SentReply r =
        testing::Materialize(runOn(io, ServeCached(&cache, &pool, "k", PageStamp{}, render)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "nope\n");
    // Same key and stamp both times, with room for a megabyte: a count of i shows that the 404 was
    // not served from the cache.
    EXPECT_EQ(renders, i);
  }
}

using testing::UntilStoppedRunner;

// The cached index and build pages against fresh renders of the same
// moment, across every kind of change the pages show.
class CachedPagesTest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.RepoLocator = repo->url;
    config.RepoName = "fixture";
    config.DataDir = dir.path() + "/data";
    // With one build at a time, a second one has to wait, which gives the test a queued build to
    // show.
    config.MaxBuilds = 1;
    config.CancelSuperseded = false;
    // Two rows a page, so that a log of three or more builds spreads over pages and "/?before=2"
    // shows another part of it.
    config.IndexPageSize = 2;
    fs::create_directory(config.DataDir);
    service = std::make_unique<Service>(
        config,
        ScriptTemplates{std::string(k_default_install_tpl), std::string(k_default_test_tpl)},
        std::make_unique<UntilStoppedRunner>());
    ::testing::internal::CaptureStderr();
    const Status loaded = service->log.Load();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    // The handler asks this clock for the time, so the test moves the page's time by assigning to
    // now. The build page handler takes no clock.
    index = IndexHandler(*service, [this] { return now; });
    build_page = BuildPageHandler(*service);
  }

  // Runs after a failed ASSERT too, when a build may still be going, and before the members are
  // destroyed.
  void TearDown() override { service->builds.Shutdown(); }

  // Fills in by hand the parts a handler reads. "/?before=2" gives the path "/" and the query
  // "before=2"; without a '?' the path is the whole target and the query stays empty.
  static http::Request request(const std::string& target, const std::string& host,
                               const std::string& path_value = {}) {
    http::Request req;
    req.message = {http::beast_http::verb::get, target, 11};
    req.message.set(http::beast_http::field::host, host);
    const size_t q = target.find('?');
    req.path = req.raw_path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.path_value = path_value;
    return req;
  }

  struct View {
    std::string target;
    std::string host = "ci.example:8443";
    // Set for a build page: the {id} of its route.
    std::optional<std::string> id = {};
  };

  // The expected reply, made without the cache. A build page comes straight from its handler
  // function. The index is put together here from its data because that takes the test's now as an
  // argument; a before value other than "2" goes to HandleIndex for its error reply.
  SentReply fresh(const View& v) {
    http::Request req = request(v.target, v.host, v.id.value_or(""));
    if (v.id) return testing::Materialize(HandleBuildPage(*service, req));
    // The largest ID stands for no upper limit, so the page starts at the newest build.
    int64_t before = INT64_MAX;
    if (auto text = req.Query("before")) {
      if (text != "2") return testing::Materialize(HandleIndex(*service, req));
      before = 2;
    }
    const IndexPageData data =
        MakeIndexPageData(*service, v.host, before, now, service->builds.Queued());
    return testing::Materialize(
        RenderPage(service->templates.index, Ref{&RecordTypeOf(&data).desc(), &data}, "bad"));
  }

  http::Reply cached(const View& v) {
    const http::Handler& handler = v.id ? build_page : index;
    return runOn(io, handler(request(v.target, v.host, v.id.value_or(""))));
  }

  // Every view, cached and fresh, byte for byte; returns the buffers the
  // cached 200s were sent from.
  std::map<std::string, const void*> expectFresh(const std::string& step) {
    SCOPED_TRACE(step);
    std::map<std::string, const void*> buffers;
    // Two hosts for "/" because the page shows the host it was asked for, so one host's page must
    // not answer the other. IDs not yet in the log, and "x", compare the error replies as well.
    const View views[] = {
        {"/"},
        {"/", "other.example:1"},
        {"/?before=2"},
        {"/?before=x"},
        {"/build/0", "h", "0"},
        {"/build/1", "h", "1"},
        {"/build/2", "h", "2"},
        {"/build/3", "h", "3"},
        {"/build/4", "h", "4"},
        {"/build/9", "h", "9"},
        {"/build/x", "h", "x"},
    };
    for (const View& v : views) {
      SCOPED_TRACE(v.target + " " + v.host);
      // The first request may render; the second must not change a byte,
      // and is a hit unless the log moved on (a build's thread may still be
      // ending it).
      std::optional<uint64_t> generation;
      for (int round = 0; round < 2; ++round) {
        // Read before the request: if the log moves on during round 0, round 1 reads another
        // number and the hit check is skipped. A log that gives no generation skips it as well.
        const std::optional<uint64_t> before = service->log.Generation();
        const http::Reply reply = cached(v);
        const SentReply got = testing::Materialize(reply);
        const SentReply want = fresh(v);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.Header("content-type"), want.Header("content-type"));
        EXPECT_EQ(got.body, want.body);
        // Replies of other kinds, such as errors, have no shared buffer and get no entry in the
        // map.
        if (const auto* shared = std::get_if<http::SharedResponse>(&reply)) {
          const void* buffer = shared->body().get();
          if (round == 1 && before && before == generation) {
            EXPECT_EQ(buffers[v.target + " " + v.host], buffer) << "a hit";
          }
          buffers[v.target + " " + v.host] = buffer;
        }
        generation = before;
      }
    }
    return buffers;
  }

  // Polls for up to 1000 times 10 ms, about ten seconds. On running out of time it records a
  // failure and returns the build as it is, which may be null.
  std::shared_ptr<const Build> waitFor(int64_t id, const std::function<bool(const Build&)>& done) {
    for (int i = 0; i < 1000; ++i) {
      auto build = service->log.Get(id);
      if (build && done(*build)) return build;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "build " << id << " did not get there";
    return service->log.Get(id);
  }

  // Members are destroyed in reverse order, so the directory outlasts the service that keeps its
  // data there.
  testing::TempDir dir;
  Config config;
  // Outlives the service: a worker may still be returning from its post.
  asio::io_context io;
  std::unique_ptr<Service> service;
  // A tenth past a full second: adding 600 ms gives .7 in the same second, and a further second
  // gives 1.7, in the next one.
  TimePoint now = TimePoint::FromUnix(1767225600, 100'000'000);
  http::Handler index;
  http::Handler build_page;
};

TEST_F(CachedPagesTest, ServeWhatAFreshRenderWouldAcrossChanges) {
  expectFresh("empty log");
  ASSERT_TRUE(service->log.Append(
      *testing::MakeBuild(0, "main", "2025-03-07T14:05:09Z", testing::Outcome::Passed)));
  ASSERT_TRUE(service->log.Append(
      *testing::MakeBuild(1, "a&b", "2025-03-08T14:05:09Z", testing::Outcome::Running)));
  auto before = expectFresh("appended");

  // Within the shown second nothing is rendered again; the next second
  // renders the index only.
  now = now + Nanos(600ms);
  auto after = expectFresh("same second");
  // Equal maps mean that each view was sent from the same buffer as before, not just with the same
  // text.
  EXPECT_EQ(after, before);
  now = now + Nanos(1s);
  after = expectFresh("next second");
  EXPECT_NE(after["/ ci.example:8443"], before["/ ci.example:8443"]);
  // A build page does not depend on the clock, so its buffer survives the new second.
  EXPECT_EQ(after["/build/0 h"], before["/build/0 h"]);

  ASSERT_TRUE(service->log.Amend(0, [](Build& b) { b.Kept = true; }));
  expectFresh("kept");
  service->log.Start(1);
  expectFresh("started");
  // Output with markup and a leading newline, so that escaping is compared too.
  ASSERT_TRUE(service->log.Finish(1, 2, "\nfailed <here>\n"));
  expectFresh("finished");

  // Real builds: one runs, the next waits in the queue.
  const Builds::Started running = runOn(io, service->builds.Start("main", Requester::Trusted));
  // These builds get IDs 2 and 3 after the two records above, which are among the views compared.
  ASSERT_EQ(running.outcome, Builds::Started::Outcome::Submitted) << running.error;
  const Builds::Started waiting = runOn(io, service->builds.Start("topic", Requester::Trusted));
  ASSERT_EQ(waiting.outcome, Builds::Started::Outcome::Submitted) << waiting.error;
  // Submitting returns before the build need have started; until it has, the queue could still
  // hold both.
  waitFor(running.id, [](const Build& b) { return b.StartedAt.has_value(); });
  ASSERT_EQ(service->builds.Queued(), std::vector<int64_t>{waiting.id});
  expectFresh("one running, one queued");
  EXPECT_NE(testing::Materialize(cached({"/"})).body.find("queued #1"), std::string::npos);

  EXPECT_EQ(runOn(io, service->builds.Cancel(waiting.id)), Builds::Cancelled::Dequeued);
  expectFresh("dequeued");
  EXPECT_EQ(runOn(io, service->builds.Cancel(running.id)), Builds::Cancelled::Stopping);
  // Stopping means that the cancel was passed on, not that the build has ended, so its stop time
  // is waited for.
  waitFor(running.id, [](const Build& b) { return b.StoppedAt.has_value(); });
  expectFresh("cancelled");
}

}  // namespace
}  // namespace kilnyard
