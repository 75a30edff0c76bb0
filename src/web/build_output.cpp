#include "web/build_output.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "runner/live_output.h"
#include "util/log.h"
#include "util/number.h"

namespace kilnyard {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using http::Reply;
using http::Request;

// How much of the output one write may carry.
constexpr size_t k_read_size = size_t{256} * 1024;

// One Read of a live output on behalf of the awaiting coroutine: resumes it
// at once when there is an answer, or when the output wakes the reader (or
// the reader's Cancel takes the wake back and calls it).
struct ReadInitiation {
  LiveOutput* output;
  uint64_t* pos;
  LiveOutput::ReadResult* result;
  // Where the wait is named while it lasts, for Forget.
  uint64_t* waiter;

  template <class Handler>
  void operator()(Handler handler) const {
    auto executor = asio::get_associated_executor(handler);
    auto held = std::make_shared<Handler>(std::move(handler));
    auto resume = [held, executor] { asio::post(executor, [held] { std::move (*held)(); }); };
    *result = output->Read(*pos, k_read_size, resume);
    if (result->state == LiveOutput::ReadState::Waiting) {
      *waiter = result->waiter;
    } else {
      resume();
    }
  }
};

auto readOrWait(LiveOutput& output, uint64_t& pos, LiveOutput::ReadResult& result,
                uint64_t& waiter) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      ReadInitiation{&output, &pos, &result, &waiter}, asio::use_awaitable);
}

// A build's output as it grows, for one reader; the pieces are the output's
// own memory. Holds the reader's place among the live readers.
class LiveBody final : public http::BodyStream {
 public:
  LiveBody(std::shared_ptr<LiveOutput> output, std::shared_ptr<const void> place)
      : m_output(std::move(output)), m_place(std::move(place)) {}

  asio::awaitable<Next> Read() override {
    using State = LiveOutput::ReadState;
    LiveOutput::ReadResult result;
    do {
      if (m_cancelled) co_return Next{http::BodyStream::State::Failed, {}};
      co_await readOrWait(*m_output, m_pos, result, m_waiter);
      m_waiter = 0;
    } while (result.state == State::Waiting);
    Next next;
    if (result.state == State::Behind) {
      // Cut off rather than buffered: say so, and end without the last
      // chunk so that the client knows the reply is incomplete.
      LogWarning("build log reader fell too far behind; cut off");
      static const auto note = std::make_shared<const std::string>(
          "\n[cut off: this reader fell too far behind the build's output]\n");
      next.state = http::BodyStream::State::Failed;
      next.pieces.push_back({note, *note});
      co_return next;
    }
    next.state =
        result.state == State::End ? http::BodyStream::State::End : http::BodyStream::State::More;
    next.pieces.reserve(result.pieces.size());
    for (auto& piece : result.pieces) next.pieces.push_back({std::move(piece.owner), piece.data});
    co_return next;
  }

  // The client left: the wait for output, if any, ends now.
  void Cancel() override {
    m_cancelled = true;
    if (m_waiter == 0) return;
    if (std::function<void()> wake = m_output->Forget(m_waiter)) wake();
  }

 private:
  std::shared_ptr<LiveOutput> m_output;
  std::shared_ptr<const void> m_place;
  uint64_t m_pos = 0;
  // Set while a Read waits for output; Cancel and Read both run on the
  // connection's strand.
  uint64_t m_waiter = 0;
  bool m_cancelled = false;
};

// A body that is already whole, sent from where it is.
class FixedBody final : public http::BodyStream {
 public:
  explicit FixedBody(http::BodyPiece piece) : m_piece(std::move(piece)) {}
  asio::awaitable<Next> Read() override {
    Next next;
    next.state = State::End;
    if (!m_piece.data.empty()) next.pieces.push_back(std::move(m_piece));
    co_return next;
  }

 private:
  http::BodyPiece m_piece;
};

beast_http::response_header<> textHeader() {
  beast_http::response_header<> header;
  header.version(11);
  header.result(beast_http::status::ok);
  header.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  header.set(beast_http::field::cache_control, "no-store");
  return header;
}

}  // namespace

Reply HandleBuildOutput(Service& service, const Request& req) {
  if (req.Method() != beast_http::verb::get && req.Method() != beast_http::verb::head) {
    return http::MethodNotAllowed("GET, HEAD");
  }
  const Result<int64_t> id = ParseInt(req.path_value);
  if (!id) return http::TextError(beast_http::status::bad_request, "bad id");
  Builds::Output followed = service.builds.Follow(*id);
  switch (followed.state) {
    case Builds::Output::State::Live: {
      std::shared_ptr<const void> place = service.live_readers.Take(*id);
      if (!place) {
        return http::TextError(beast_http::status::service_unavailable, "too many live readers");
      }
      LogInfo("following the output of build " + std::to_string(*id));
      return http::StreamReply{
          textHeader(), std::make_shared<LiveBody>(std::move(followed.live), std::move(place))};
    }
    case Builds::Output::State::NotFound:
      return http::TextError(beast_http::status::not_found, "build not found");
    case Builds::Output::State::Recorded:
      break;
  }
  const std::shared_ptr<const Build>& build = followed.record;
  // The record's output starts with a newline of its own.
  std::string_view output = build->Stdout;
  if (!output.empty() && output.front() == '\n') output.remove_prefix(1);
  http::StreamReply reply{textHeader(), nullptr};
  reply.header.set(beast_http::field::content_length, std::to_string(output.size()));
  reply.body = std::make_shared<FixedBody>(http::BodyPiece{build, output});
  return reply;
}

}  // namespace kilnyard
