#include "worker/long_poll.h"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/channel.h"
#include "core/runtime.h"
#include "worker/device_api.h"
#include "worker/link_select.h"

namespace quorval::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

LinkEndReason poll_end_reason(const DeviceError& e) {
  using K = DeviceError::Kind;
  switch (e.kind) {
    case K::CredentialRejected:
      return LinkEndReason::unauthorized;
    case K::Forbidden:
      return LinkEndReason::revoked;
    case K::NotFound:
      return LinkEndReason::unavailable;
    case K::ProtocolUnsupported:
      return LinkEndReason::upgrade_required;
    default:
      return LinkEndReason::unreachable;
  }
}

}  // namespace

asio::awaitable<PollOutcome> send_poll(LinkWorker& worker, const Stored& credential,
                                       std::vector<ClientFrame> frames, std::optional<Hello> hello,
                                       std::uint64_t wait_s) {
  PollRequest request;
  request.hello = std::move(hello);
  request.frames = std::move(frames);
  request.wait_s = wait_s;
  auto body = poll_request_to_value(request);
  if (!body) {
    worker.requeue_client_frames(std::move(request.frames));
    co_return PollOutcome{PollOutcome::End{LinkEndReason::unreachable}};
  }
  auto timeout = std::chrono::seconds(wait_s) + 15s;
  std::vector<std::string> segments(1, "poll");
  auto reply =
      co_await post_device_request(worker.http_client(), worker.allow_local_dev(), credential,
                                   std::move(segments), std::move(*body), timeout, parse_poll_response);
  if (reply) co_return PollOutcome{PollOutcome::Reply{std::move(*reply)}};
  // The frames of a failed poll: events go back to the front of the queue, the rest is dropped.
  worker.requeue_client_frames(std::move(request.frames));
  if (reply.error().kind == DeviceError::Kind::LeaseLost) co_return PollOutcome{PollOutcome::Conflict{}};
  co_return PollOutcome{PollOutcome::End{poll_end_reason(reply.error())}};
}

asio::awaitable<std::expected<std::chrono::seconds, LinkEndReason>> send_hello_poll(
    LinkWorker& worker, const Stored& credential) {
  Hello hello = worker.hello_snapshot();
  std::vector<RecoveringEntry> recovering = hello.state.recovering;
  auto outcome = co_await send_poll(worker, credential, worker.take_client_frames(), std::move(hello), 0);
  if (std::holds_alternative<PollOutcome::Conflict>(outcome.result)) {
    co_return std::unexpected(LinkEndReason::unreachable);
  }
  if (auto* end = std::get_if<PollOutcome::End>(&outcome.result)) co_return std::unexpected(end->reason);
  auto& reply = std::get<PollOutcome::Reply>(outcome.result).response;
  // Without a welcome the reply's frames are not acted on.
  if (!reply.welcome) co_return std::unexpected(LinkEndReason::unreachable);
  auto interval = worker.clear_recovered_entries(*reply.welcome, Transport::long_poll, recovering);
  if (!interval) co_return std::unexpected(interval.error());
  std::uint8_t r = co_await handle_server_frames(worker, reply.frames);
  if (r != link_continue) co_return std::unexpected(static_cast<LinkEndReason>(r));
  co_return *interval;
}

namespace {

// The outstanding long poll: a task of its own whose result arrives on a one-shot channel, so the
// link's waits look at it without ever taking or cancelling it.
struct OutstandingPoll {
  core::TaskHandle<void> task;
  core::OneshotReceiver<PollOutcome> result;
  // Abandoned with the link: the exchange is dropped and its frames are not put back.
  ~OutstandingPoll() { task.abort(); }
};

std::unique_ptr<OutstandingPoll> start_long_poll(const asio::any_io_executor& ex, LinkWorker& worker,
                                                 std::shared_ptr<const Stored> credential) {
  auto [tx, rx] = core::oneshot<PollOutcome>();
  auto body = [](LinkWorker& w, std::shared_ptr<const Stored> cred, std::vector<ClientFrame> frames,
                 core::OneshotSender<PollOutcome> out) -> asio::awaitable<void> {
    out.send(co_await send_poll(w, *cred, std::move(frames), std::nullopt, kLongPollWaitS));
  };
  auto task =
      core::spawn(ex, body(worker, std::move(credential), worker.take_client_frames(), std::move(tx)));
  return std::unique_ptr<OutstandingPoll>(new OutstandingPoll{std::move(task), std::move(rx)});
}

}  // namespace

asio::awaitable<LinkOutcome> run_long_poll_link(LinkWorker& worker, std::shared_ptr<const Stored> credential,
                                                std::uint64_t seen) {
  auto opened = co_await send_hello_poll(worker, *credential);
  if (!opened) co_return LinkOutcome{opened.error(), false};

  core::Clock& clock = worker.clock();
  WorkerGeneration& generation = worker.worker_generation();
  core::Duration interval = *opened;
  core::MonoTime heartbeat_at = clock.now() + interval;
  core::MonoTime tick_at = core::next_shared_tick(clock.now(), kClockTickPeriod);
  core::WallTime previous_wall = clock.wall_now();
  auto ex = co_await asio::this_coro::executor;
  auto end = [](LinkEndReason r) { return LinkOutcome{r, true}; };

  auto long_poll = start_long_poll(ex, worker, credential);
  std::optional<PollOutcome> long_poll_result;
  bool long_poll_lost = false;  // its task ended without a result
  std::optional<core::Notify::Waiter> frames_waiter;

  // A reply of any poll: its frames go to the worker; a 409 sends the opening poll again (which
  // replaces the interval, not the deadline). nullopt: the link goes on.
  auto settle = [&](PollOutcome outcome) -> asio::awaitable<std::optional<LinkEndReason>> {
    if (auto* reply = std::get_if<PollOutcome::Reply>(&outcome.result)) {
      std::uint8_t r = co_await handle_server_frames(worker, reply->response.frames);
      if (r != link_continue) co_return static_cast<LinkEndReason>(r);
      co_return std::nullopt;
    }
    if (std::holds_alternative<PollOutcome::Conflict>(outcome.result)) {
      auto again = co_await send_hello_poll(worker, *credential);
      if (!again) co_return again.error();
      interval = *again;
      co_return std::nullopt;
    }
    co_return std::get<PollOutcome::End>(outcome.result).reason;
  };
  auto flush = [&](std::vector<ClientFrame> frames) -> asio::awaitable<std::optional<LinkEndReason>> {
    // Awaited by itself: the long poll stays in flight meanwhile and is looked at on the next wait.
    co_return co_await settle(co_await send_poll(worker, *credential, std::move(frames), std::nullopt, 0));
  };

  // Every end of the link: a reply of the outstanding long poll that has already arrived is handed
  // to the worker first, for it may carry a stop_all. A frame in it that ends the link decides.
  auto closing = [&](LinkEndReason reason) -> asio::awaitable<LinkOutcome> {
    if (!long_poll_result) {
      auto got = long_poll->result.try_receive();
      if (got) long_poll_result.emplace(std::move(*got));
    }
    if (long_poll_result) {
      PollOutcome outcome = std::move(*long_poll_result);
      long_poll_result.reset();
      if (auto* reply = std::get_if<PollOutcome::Reply>(&outcome.result)) {
        std::uint8_t r = co_await handle_server_frames(worker, reply->response.frames);
        if (r != link_continue) co_return end(static_cast<LinkEndReason>(r));
      }
    }
    co_return end(reason);
  };

  for (;;) {
    if (!frames_waiter) frames_waiter.emplace(worker.client_frame_signal().register_waiter());
    std::size_t source = co_await detail::select_ready<5>(
        [&](std::size_t s) -> bool {
          switch (s) {
            case 0: {
              if (long_poll_result || long_poll_lost) return true;
              auto r = long_poll->result.try_receive();
              if (r) {
                long_poll_result.emplace(std::move(*r));
                return true;
              }
              long_poll_lost = r.error() == core::TryRecvError::closed;
              return long_poll_lost;
            }
            case 1:
              return generation.changed_since(seen);
            case 2:
              return frames_waiter->is_notified();
            case 3:
              return clock.now() >= heartbeat_at;
            default:
              return clock.now() >= tick_at;
          }
        },
        [&]() -> asio::awaitable<void> {
          co_await (long_poll->result.ready() || generation.wait_change(seen) || frames_waiter->wait() ||
                    clock.sleep_until(heartbeat_at) || clock.sleep_until(tick_at));
        });

    switch (source) {
      case 0: {
        if (!long_poll_result) co_return end(LinkEndReason::unreachable);
        PollOutcome outcome = std::move(*long_poll_result);
        long_poll_result.reset();
        if (auto r = co_await settle(std::move(outcome))) co_return end(*r);
        long_poll = start_long_poll(ex, worker, credential);
        break;
      }
      case 1:
        co_return co_await closing(LinkEndReason::restart);
      case 2: {
        co_await frames_waiter->wait();  // already notified: marks the wake-up as used
        frames_waiter.reset();
        auto frames = worker.take_client_frames();
        if (frames.empty()) break;
        if (auto r = co_await flush(std::move(frames))) co_return co_await closing(*r);
        break;
      }
      case 3: {
        heartbeat_at = clock.now() + interval;
        worker.link_heartbeat();
        auto frames = worker.take_client_frames();
        HeartbeatCounts counts = worker.heartbeat_counts();
        frames.emplace_back(client::Hb{counts.running, counts.queue, counts.paused});
        if (auto r = co_await flush(std::move(frames))) co_return co_await closing(*r);
        break;
      }
      default: {
        tick_at += kClockTickPeriod;
        core::WallTime wall = clock.wall_now();
        auto moved = wall - previous_wall;
        previous_wall = wall;
        if (moved > kClockJumpLimit) co_return co_await closing(LinkEndReason::clock_jump);
        break;
      }
    }
  }
}

}  // namespace quorval::worker
