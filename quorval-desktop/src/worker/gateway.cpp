#include "worker/gateway.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/random.h"
#include "core/runtime.h"
#include "worker/client_frame.h"
#include "worker/link_select.h"
#include "worker/long_poll.h"
#include "worker/service_address.h"

namespace quorval::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace detail {

double random_unit() noexcept {
  std::uint64_t bits = 0;
  core::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits));
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace detail

LinkEndReason close_code_reason(std::optional<std::uint16_t> code) noexcept {
  if (!code) return LinkEndReason::unreachable;
  switch (*code) {
    case 4401:
      return LinkEndReason::unauthorized;
    case 4403:
      return LinkEndReason::revoked;
    case 4409:
      return LinkEndReason::superseded;
    case 4426:
      return LinkEndReason::upgrade_required;
    default:
      return LinkEndReason::unreachable;
  }
}

core::Duration backoff_base(std::uint32_t failure_index) noexcept {
  static constexpr int table[] = {1, 2, 5, 10, 30, 60};
  return std::chrono::seconds(table[std::min<std::uint32_t>(failure_index, 5)]);
}

core::Duration backoff_jitter(core::Duration base, double r) noexcept {
  if (!(r >= 0.0)) r = 0.0;  // also NaN
  if (r > 1.0) r = 1.0;
  double factor = 0.8 + 0.4 * r;
  return core::Duration(
      static_cast<core::Duration::rep>(std::llround(static_cast<double>(base.count()) * factor)));
}

asio::awaitable<std::expected<std::shared_ptr<GatewaySocket>, LinkEndReason>> connect_gateway(
    GatewayConnector& connector, core::Clock& clock, std::string url) {
  auto r = co_await core::with_timeout(clock, kConnectTimeout, connector.connect(std::move(url)));
  if (!r) co_return std::unexpected(LinkEndReason::unreachable);
  co_return std::move(*r);
}

asio::awaitable<void> handle_revoked(LinkWorker& worker) {
  co_await worker.stop_tasks_and_wait(LeaseSignal::signed_out, kRevokeStopLimit);
  co_await worker.remove_device_credential(std::string(kRemovedFromAccount));
}

namespace {

using Item = std::expected<GatewayMessage, GatewayReadError>;
using Reader = core::FrameReader<GatewayMessage, GatewayReadError>;

// Feeds the socket's messages to the link. Items go in with try_send; only a full channel falls back
// to waiting for room.
asio::awaitable<void> read_socket(std::shared_ptr<GatewaySocket> socket, core::Sender<Item> out) {
  for (;;) {
    auto reading = socket->read();
    Item item = co_await std::move(reading);
    const bool last = !item.has_value();
    auto sent = out.try_send(std::move(item));
    if (!sent) {
      if (sent.error().closed) co_return;
      auto sending = out.send(std::move(sent.error().value));
      if (!co_await std::move(sending)) co_return;
    }
    if (last) co_return;
  }
}

// Messages until the welcome, for at most 15 s: every other frame, text that is no frame, longer
// text and binary messages are dropped unhandled.
asio::awaitable<std::expected<Welcome, LinkEndReason>> read_gateway_message(Reader& reader,
                                                                            core::Clock& clock) {
  auto deadline = clock.now() + kWelcomeTimeout;
  for (;;) {
    auto item = reader.items().try_recv();
    if (!item) {
      if (item.error() == core::TryRecvError::closed) co_return std::unexpected(LinkEndReason::unreachable);
      if (clock.now() >= deadline) co_return std::unexpected(LinkEndReason::unreachable);
      co_await (reader.items().ready() || clock.sleep_until(deadline));
      continue;
    }
    if (!*item) co_return std::unexpected(LinkEndReason::unreachable);
    GatewayMessage& msg = **item;
    if (msg.kind == GatewayMessage::Kind::close) co_return std::unexpected(close_code_reason(msg.close_code));
    if (msg.kind != GatewayMessage::Kind::text || msg.data.size() > max_frame_bytes) continue;
    auto frame = parse_server_frame(msg.data);
    if (!frame) continue;
    if (auto* welcome = std::get_if<Welcome>(&*frame)) co_return std::move(*welcome);
  }
}

// Sends the frames in order; on a failed send, that frame and the rest go back to the queue.
asio::awaitable<bool> send_client_frames(LinkWorker& worker, GatewaySocket& socket,
                                         std::vector<ClientFrame> frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto text = serialize_client_frame(frames[i]);
    if (!text) continue;  // a frame that cannot be written is dropped
    if (!co_await socket.send_text(std::move(*text))) {
      std::vector<ClientFrame> rest(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(i)),
                                    std::make_move_iterator(frames.end()));
      worker.requeue_client_frames(std::move(rest));
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

asio::awaitable<LinkOutcome> run_websocket_link(LinkWorker& worker, const Stored& credential,
                                                std::shared_ptr<GatewaySocket> socket, std::uint64_t seen) {
  core::Clock& clock = worker.clock();
  WorkerGeneration& generation = worker.worker_generation();

  Hello hello = worker.hello_snapshot();
  auto hello_text = serialize_hello_frame(credential.token, hello);
  if (!hello_text) co_return LinkOutcome{LinkEndReason::unreachable, false};

  // Pings and pongs count as traffic; the observer may run after this link is gone, so it holds only
  // what it shares.
  auto last_control =
      std::make_shared<std::atomic<core::Duration::rep>>(std::numeric_limits<core::Duration::rep>::min());
  socket->set_control_observer(
      [last_control, &clock] { last_control->store(clock.now().time_since_epoch().count()); });
  if (!co_await socket->send_text(std::move(*hello_text)))
    co_return LinkOutcome{LinkEndReason::unreachable, false};

  // The reader runs on this task's strand: one read and one send may be in flight, never on two
  // threads at once. Dropping it at the end aborts the read.
  auto ex = co_await asio::this_coro::executor;
  // No structured binding here: g++ 12 mishandles them inside coroutines.
  auto items = core::channel<Item>(8);
  auto reading = read_socket(socket, std::move(items.first));
  Reader reader(std::move(items.second), core::spawn(ex, std::move(reading)));

  // The close frame must go out before the socket goes: the reader is left to end by itself (on
  // the peer's close, or when the closing task drops the connection), for an abort of its read
  // would tear the stream down under the close.
  auto close_gateway = [](GatewaySocket& s, Reader& r) -> asio::awaitable<void> {
    core::TaskHandle<void> left_running = std::move(r.task());
    co_await s.close_normal();
  };

  auto welcome = co_await read_gateway_message(reader, clock);
  if (!welcome) co_return LinkOutcome{welcome.error(), false};
  auto interval_s = worker.clear_recovered_entries(*welcome, Transport::websocket, hello.state.recovering);
  if (!interval_s) {
    co_await close_gateway(*socket, reader);
    co_return LinkOutcome{interval_s.error(), false};
  }

  const core::Duration interval = *interval_s;
  const core::Duration silence_limit = 2 * interval + 15s;
  core::MonoTime last_received = clock.now();
  core::MonoTime heartbeat_at = last_received + interval;
  // On the worker's shared tick, so the capability loop's wake-up is this one.
  core::MonoTime tick_at = core::next_shared_tick(last_received, kClockTickPeriod);
  core::WallTime previous_wall = clock.wall_now();
  std::optional<core::Notify::Waiter> frames_waiter;
  std::optional<Item> message;
  bool reader_closed = false;

  auto end = [](LinkEndReason r) { return LinkOutcome{r, true}; };

  for (;;) {
    if (!frames_waiter) frames_waiter.emplace(worker.client_frame_signal().register_waiter());
    std::size_t source = co_await detail::select_ready<5>(
        [&](std::size_t s) -> bool {
          switch (s) {
            case 0:
              return generation.changed_since(seen);
            case 1:
              return frames_waiter->is_notified();
            case 2:
              return clock.now() >= heartbeat_at;
            case 3:
              return clock.now() >= tick_at;
            default: {
              if (message || reader_closed) return true;
              auto r = reader.items().try_recv();
              if (r) {
                message.emplace(std::move(*r));
                return true;
              }
              reader_closed = r.error() == core::TryRecvError::closed;
              return reader_closed;
            }
          }
        },
        [&]() -> asio::awaitable<void> {
          co_await (generation.wait_change(seen) || frames_waiter->wait() ||
                    clock.sleep_until(heartbeat_at) || clock.sleep_until(tick_at) || reader.items().ready());
        });

    switch (source) {
      case 0:
        co_await close_gateway(*socket, reader);
        co_return end(LinkEndReason::restart);

      case 1: {
        co_await frames_waiter->wait();  // already notified: marks the wake-up as used
        frames_waiter.reset();
        if (!co_await send_client_frames(worker, *socket, worker.take_client_frames())) {
          co_return end(LinkEndReason::unreachable);
        }
        break;
      }

      case 2: {
        auto now = clock.now();
        last_received = std::max(last_received, core::MonoTime(core::Duration(last_control->load())));
        if (now - last_received > silence_limit) co_return end(LinkEndReason::link_dead);
        // A late tick shifts the schedule: the next one follows a full interval after this one.
        heartbeat_at = now + interval;
        worker.link_heartbeat();
        HeartbeatCounts counts = worker.heartbeat_counts();
        auto text =
            serialize_client_frame(ClientFrame(client::Hb{counts.running, counts.queue, counts.paused}));
        if (text && !co_await socket->send_text(std::move(*text))) co_return end(LinkEndReason::unreachable);
        break;
      }

      case 3: {
        // Missed ticks are taken one after the other, so only the first after a sleep sees the jump.
        tick_at += kClockTickPeriod;
        core::WallTime wall = clock.wall_now();
        auto moved = wall - previous_wall;
        previous_wall = wall;
        if (moved > kClockJumpLimit) co_return end(LinkEndReason::clock_jump);
        break;
      }

      default: {
        if (!message) co_return end(LinkEndReason::unreachable);  // the reader is gone
        Item item = std::move(*message);
        message.reset();
        if (!item) co_return end(LinkEndReason::unreachable);
        GatewayMessage& msg = *item;
        if (msg.kind == GatewayMessage::Kind::close) co_return end(close_code_reason(msg.close_code));
        last_received = clock.now();
        if (msg.kind != GatewayMessage::Kind::text || msg.data.size() > max_frame_bytes) break;
        auto frame = parse_server_frame(msg.data);
        if (!frame) break;
        std::uint8_t r = co_await worker.handle_server_frame(std::move(*frame));
        if (r != link_continue) co_return end(static_cast<LinkEndReason>(r));
        break;
      }
    }
  }
}

asio::awaitable<void> run_gateway(LinkWorker& worker, GatewayConnector& connector, GatewayOptions options) {
  std::function<double()> random =
      options.random ? std::move(options.random) : std::function<double()>(detail::random_unit);
  core::Clock& clock = worker.clock();
  WorkerGeneration& generation = worker.worker_generation();
  std::uint32_t failure_index = 0;

  for (;;) {
    if (generation.is_closed()) co_return;
    const std::uint64_t seen = generation.current();

    std::shared_ptr<const Stored> credential = worker.credential();
    const bool background_mode = worker.background_mode();
    if (!credential || !background_mode) {
      credential.reset();
      worker.set_link_state(std::nullopt);
      co_await generation.wait_change(seen);
      continue;  // a closed signal ends the task at the top
    }

    worker.set_connecting();
    worker.publish_status_if_changed();
    const core::MonoTime cycle_start = clock.now();

    LinkOutcome outcome{LinkEndReason::unauthorized, false};
    if (auto url = gateway_connect_url(credential->base_url, worker.allow_local_dev())) {
      auto socket = co_await connect_gateway(connector, clock, url->href());
      if (socket) {
        outcome = co_await run_websocket_link(worker, *credential, std::move(*socket), seen);
      } else if (socket.error() == LinkEndReason::fallback_long_poll) {
        // The same cycle goes on over long polling and never returns to the WebSocket.
        outcome = co_await run_long_poll_link(worker, credential, seen);
      } else {
        outcome = LinkOutcome{socket.error(), false};
      }
    }
    credential.reset();

    // Only a link that was up counts towards forgiving earlier failures, however long an attempt took.
    if (outcome.established &&
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - cycle_start) >= 60s) {
      failure_index = 0;
    }

    bool back_off = false;
    switch (outcome.reason) {
      case LinkEndReason::superseded:
        failure_index = std::max<std::uint32_t>(failure_index, 3);
        back_off = true;
        break;
      case LinkEndReason::unauthorized:
      case LinkEndReason::unavailable:
      case LinkEndReason::unreachable:
      case LinkEndReason::link_dead:
      case LinkEndReason::fallback_long_poll:
        back_off = true;
        break;
      case LinkEndReason::revoked:
        co_await handle_revoked(worker);
        failure_index = 0;
        break;
      case LinkEndReason::upgrade_required: {
        // No new attempt until something changes (an update, a new credential); the index is kept.
        auto text = link_end_status_text(outcome.reason);
        worker.set_link_state(std::string(*text));
        co_await generation.wait_change(seen);
        continue;
      }
      case LinkEndReason::clock_jump:
      case LinkEndReason::restart:
        failure_index = 0;
        break;
    }

    core::Duration delay{0};
    if (back_off) {
      core::Duration base = backoff_base(failure_index);
      failure_index = std::min<std::uint32_t>(failure_index + 1, 5);
      delay = backoff_jitter(base, random());
    }
    auto text = link_end_status_text(outcome.reason);
    worker.set_link_state(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
    if (!back_off) continue;

    const core::MonoTime wake_at = clock.now() + delay;
    std::size_t source = co_await detail::select_ready<2>(
        [&](std::size_t s) { return s == 0 ? clock.now() >= wake_at : generation.changed_since(seen); },
        [&]() -> asio::awaitable<void> {
          co_await (clock.sleep_until(wake_at) || generation.wait_change(seen));
        });
    if (source == 1) failure_index = 0;  // a closed signal ends the task at the top
  }
}

}  // namespace quorval::worker
