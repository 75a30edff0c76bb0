#include "runner/builds.h"

#include <algorithm>
#include <optional>

#include "runner/repo.h"
#include "util/log.h"
#include "util/offload.h"

namespace kilnyard {
namespace {

// Made outside the coroutines: g++ 12 miscompiles capturing lambdas written
// inside a coroutine body.
auto cancelTask(Scheduler& scheduler, int64_t id) {
  return [&scheduler, id] { return scheduler.Cancel(id); };
}

Builds::Cancelled cancelled(Scheduler::Cancelled result) {
  switch (result) {
    case Scheduler::Cancelled::Stopping:
      return Builds::Cancelled::Stopping;
    case Scheduler::Cancelled::Dequeued:
      return Builds::Cancelled::Dequeued;
    case Scheduler::Cancelled::AlreadyFinished:
      return Builds::Cancelled::AlreadyFinished;
    case Scheduler::Cancelled::NotFound:
      break;
  }
  return Builds::Cancelled::NotFound;
}

}  // namespace

Builds::Builds(BuildContext ctx, const Scheduler::Limits& limits, Pools pools)
    : m_ctx(ctx),
      m_scheduler(ctx, limits),
      m_preparations(pools.prepare_workers, std::max(pools.prepare_waiting, limits.max_queued)),
      m_cancels(pools.cancel_workers, pools.cancel_waiting) {}

Builds::Builds(BuildContext ctx, const Scheduler::Limits& limits) : Builds(ctx, limits, Pools{}) {}

// The ticket is held from before the clone, and the build is submitted
// straight from the preparation thread, so that make does not wait for an
// I/O thread to come round.
Builds::Started Builds::start(const std::string& branch, Requester requester,
                              const std::optional<Pin>& pin) {
  auto ticket = m_scheduler.Reserve(requester);
  // Only the clone tells the commit: a full queue still lets an anonymous
  // start of main clone, to join a waiting build of main. A build of a given
  // commit was asked for as such, and is made.
  const bool may_join = requester == Requester::Anonymous && branch == "main" && !pin;
  if (!ticket && !(may_join && m_scheduler.AnyQueued(branch))) {
    return {Started::Outcome::Refused, ticket.error()};
  }
  auto prepared = NewBuild(m_ctx.config, branch, pin);
  if (!prepared) {
    const bool reachable = prepared.error() != k_not_on_branch;
    return {reachable ? Started::Outcome::NotPrepared : Started::Outcome::NotOnBranch,
            prepared.error()};
  }
  std::unique_lock<std::mutex> joining;
  if (may_join) {
    joining = std::unique_lock(m_joining);
    const std::string hash = prepared->Commit ? prepared->Commit->Hash : std::string();
    std::optional<int64_t> waiting = m_scheduler.QueuedAt(branch, hash);
    if (waiting || !ticket) {
      if (Status removed = cleanup(prepared.value()); !removed) LogWarning(removed.error());
      if (!waiting) return {Started::Outcome::Refused, ticket.error()};
      LogInfo("joining build " + std::to_string(*waiting) + " of the same commit");
      return {Started::Outcome::Joined, "", *waiting};
    }
  }
  // A failed save has rolled the append back: file and memory agree, and the
  // checkout would only take more of the space that is lacking.
  const Build candidate = prepared.value();
  auto build = m_ctx.log.Append(std::move(prepared.value()));
  if (!build) {
    // Removed whatever Cleanup says: this build never was.
    if (Status removed = cleanup(candidate); !removed) LogWarning(removed.error());
    return {Started::Outcome::NotSaved, build.error()};
  }
  const int64_t id = build.value()->ID;
  // Told before the scheduler may start it, so that its start comes after.
  if (m_ctx.events) m_ctx.events->Queued(build.value());
  m_scheduler.Submit(std::move(ticket.value()), build.value(), pin ? Pinned::Yes : Pinned::No);
  return {Started::Outcome::Submitted, "", id};
}

auto Builds::startTask(std::string branch, Requester requester, std::optional<Pin> pin) {
  return [this, branch = std::move(branch), requester, pin = std::move(pin)] {
    return start(branch, requester, pin);
  };
}

boost::asio::awaitable<Builds::Started> Builds::Start(std::string branch, Requester requester,
                                                      std::optional<Pin> pin) {
  const std::optional<Started> ran =
      co_await RunBlocking(m_preparations, startTask(std::move(branch), requester, std::move(pin)));
  if (!ran) co_return Started{Started::Outcome::Busy, ""};
  co_return *ran;
}

boost::asio::awaitable<Builds::Started> Builds::Again(int64_t id, Repeat how) {
  std::shared_ptr<const Build> original = m_ctx.log.Get(id);
  if (!original || !original->Commit) co_return Started{Started::Outcome::NotFound, ""};
  Pin pin{original->Commit->Hash, std::nullopt, std::nullopt};
  (how == Repeat::Rebuild ? pin.rebuild_of : pin.reproduction_of) = id;
  co_return co_await Start(original->Branch, Requester::Trusted, std::move(pin));
}

boost::asio::awaitable<Builds::Cancelled> Builds::Cancel(int64_t id) {
  const std::optional<Scheduler::Cancelled> ran =
      co_await RunBlocking(m_cancels, cancelTask(m_scheduler, id));
  if (!ran) co_return Cancelled::Busy;
  co_return cancelled(*ran);
}

Builds::Output Builds::Follow(int64_t id) {
  std::shared_ptr<LiveOutput> live = m_scheduler.Output(id);
  std::shared_ptr<const Build> record = m_ctx.log.Get(id);
  // Once the record has ended it holds the output as stored, which may have
  // lost more of its middle than the live view did.
  if (live && !(record && record->StoppedAt)) {
    return {Output::State::Live, std::move(live), nullptr};
  }
  if (!record) return {Output::State::NotFound, nullptr, nullptr};
  return {Output::State::Recorded, nullptr, std::move(record)};
}

std::vector<int64_t> Builds::Queued() const { return m_scheduler.Queued(); }

Status Builds::EndUnfinished() {
  std::vector<int64_t> unfinished;
  for (const auto& build : m_ctx.log.Unfinished()) unfinished.push_back(build->ID);
  return EndUnstarted(m_ctx, unfinished, k_interrupted_line, WorkDirs::OnlyOurs);
}

void Builds::Shutdown() { m_scheduler.Shutdown(); }

void Builds::Hurry(std::chrono::milliseconds wait) { m_scheduler.Hurry(wait); }

}  // namespace kilnyard
