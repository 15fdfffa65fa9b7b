#include "chrome_extension/bridge_connection.h"

#include <unistd.h>

#include <deque>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <quorval/socket_owner.hpp>

#include "chrome_extension/bridge_frames.h"
#include "core/logging.h"
#include "core/random.h"
#include "core/runtime.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Ids of given-up commands remembered at most; beyond, the oldest is forgotten.
constexpr std::size_t kAbandonedIdsKept = 256;

// The reply slots of the commands out at the extension, by request id. A caller that gave up (its
// deadline passed) has dropped its end: its slot goes before the next command or frame is handled,
// so an extension that leaves commands unanswered does not make the connection keep one slot per
// command for its whole life. The id is remembered a while: a late reply to it is dropped, and a
// command that reuses it while the extension may still be running the first is refused.
class ReplySlots {
 public:
  explicit ReplySlots(std::atomic<std::size_t>& count) : count_(count) { count_.store(0); }
  ReplySlots(const ReplySlots&) = delete;
  ReplySlots& operator=(const ReplySlots&) = delete;

  void release_abandoned() {
    for (auto it = live_.begin(); it != live_.end();) {
      if (!it->second.is_closed()) {
        ++it;
        continue;
      }
      remember_abandoned(it->first);
      it = live_.erase(it);
    }
    count_.store(live_.size());
  }
  bool contains(const std::string& id) const { return live_.contains(id) || abandoned_.contains(id); }
  void add(const std::string& id, core::OneshotSender<ExtensionReply> reply) {
    live_.emplace(id, std::move(reply));
    count_.store(live_.size());
  }
  // True when the frame answers a command of this connection (delivered, or dropped for a caller
  // that gave up).
  bool answer(const std::string& id, core::JsonValue& frame) {
    if (auto it = live_.find(id); it != live_.end()) {
      auto reply = std::move(it->second);
      live_.erase(it);
      count_.store(live_.size());
      reply.send(std::move(frame));  // dropped when nobody waits any more
      return true;
    }
    if (abandoned_.erase(id) > 0) {
      std::erase(abandoned_order_, id);
      return true;
    }
    return false;
  }
  // The connection ended: every waiting caller is told.
  void end(std::string_view message) {
    for (auto& entry : live_) entry.second.send(std::unexpected(std::string(message)));
    live_.clear();
    abandoned_.clear();
    abandoned_order_.clear();
    count_.store(0);
  }

 private:
  void remember_abandoned(const std::string& id) {
    if (!abandoned_.insert(id).second) return;
    abandoned_order_.push_back(id);
    if (abandoned_order_.size() > kAbandonedIdsKept) {
      abandoned_.erase(abandoned_order_.front());
      abandoned_order_.pop_front();
    }
  }

  std::atomic<std::size_t>& count_;
  std::unordered_map<std::string, core::OneshotSender<ExtensionReply>> live_;
  std::unordered_set<std::string> abandoned_;
  std::deque<std::string> abandoned_order_;
};

using FrameReader = core::FrameReader<core::JsonValue, std::string>;

auto bridge_log() {
  return core::logger("quorval_desktop_lib::chrome_extension::bridge");
}

asio::awaitable<std::expected<core::JsonValue, std::string>> read_from(std::shared_ptr<tcp::socket> socket) {
  for (;;) {
    // Built before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
    auto op = read_extension_message(*socket);
    auto got = co_await std::move(op);
    // A frame with a number beyond the double range, which the host passes, is dropped alone: its
    // length was read, so the stream is still in step. A command it answered is told by its own
    // deadline.
    if (!got && got.error() == kUnreadableNumber) {
      bridge_log()->warn("Dropped a Chrome extension frame with a number out of range");
      continue;
    }
    co_return got;
  }
}

asio::awaitable<std::expected<core::JsonValue, std::string>> read_hello(std::shared_ptr<tcp::socket> socket) {
  auto op = read_extension_message(*socket, kMaxHelloBytes);
  co_return co_await std::move(op);
}

// True when the whole frame was written before the stop signal fired.
asio::awaitable<bool> write_or_stop(tcp::socket& socket, const std::string& bytes,
                                    core::OneshotReceiver<std::monostate>& stop) {
  auto writing = write_extension_frame(socket, bytes);
  auto stopping = stop.ready();
  auto first = co_await (std::move(writing) || std::move(stopping));
  co_return first.index() == 0 && std::get<0>(first).has_value();
}

// The sending direction first, so the peer sees an orderly end, then the socket.
void close_connection(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> handle_bridge_event(ExtensionBridgeState& state, BridgeEvent event) {
  std::optional<ExtensionLease> lease;
  {
    auto guard = co_await state.extension_lease.lock();
    lease = *guard;
  }
  switch (event.kind) {
    case BridgeEvent::Kind::lease_expired:
      if (lease && event.task_id == lease->session_id && event.generation == lease->generation)
        core::watch_mark_lease_expired(lease->run_state);
      break;
    case BridgeEvent::Kind::stop_all: {
      if (lease) core::watch_mark_stopped(lease->run_state);
      // Copied out under the plain lock and called after it is released.
      auto hook = extension_stop_hook(state);
      if (hook) hook();
      break;
    }
  }
}

using RememberedLease = std::optional<std::pair<std::string, std::string>>;

void remember_lease(const core::JsonValue& command, RememberedLease& remembered) {
  const auto* params = command.find("params");
  if (!params || !params->is_object()) return;
  const auto* task_id = params->find("task_id");
  const auto* generation = params->find("generation");
  if (task_id && task_id->is_string() && generation && generation->is_string())
    remembered.emplace(task_id->as_string(), generation->as_string());
}

// The web interface was watching this lease's activity: tell it the extension went away.
asio::awaitable<void> report_lost_lease(ExtensionBridgeState& state, const BridgeEventSink& emit,
                                        std::pair<std::string, std::string> lease) {
  auto store = co_await state.activity_store.lock();
  if (!store->latest || store->latest->session_id != lease.first || store->latest->generation != lease.second)
    co_return;
  store->clear();
  if (!emit) co_return;
  auto payload = core::JsonValue::object();
  payload.set("phase", "disconnected");
  payload.set("session_id", lease.first);
  emit(kActivityEvent, payload);
}

// Whether our own user holds the other end, asked of the kernel's tables on the blocking pool. The
// job holds the socket, so its descriptor cannot be closed and reused while it is read.
asio::awaitable<bool> peer_is_ours(const BridgeRuntime& runtime, std::shared_ptr<tcp::socket> socket) {
  auto lookup = [socket, owner = runtime.peer_owner] {
    const int fd = socket->native_handle();
    return (owner ? owner(fd) : socket_owner::peer_socket_owner(fd)) == ::geteuid();
  };
  core::BlockingPool* pool = runtime.blocking;
  if (!pool) co_return lookup();
  auto job = core::run_blocking(*pool, std::move(lookup));
  auto done = co_await std::move(job);
  co_return done&&* done;
}

}  // namespace

asio::awaitable<void> accept_bridge_connections(tcp::acceptor listener,
                                                std::shared_ptr<ExtensionBridgeState> state,
                                                std::string bridge_token, std::string extension_id,
                                                BridgeRuntime runtime) {
  auto waiting_for_hello = std::make_shared<std::atomic<std::size_t>>(0);
  bool failing = false;
  for (;;) {
    auto accepted = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code error = std::get<0>(accepted);
    if (error == asio::error::operation_aborted || !listener.is_open()) co_return;
    if (error) {
      // Out of descriptors, or a peer that left before we took it: the listener stays. The pause keeps
      // an accept that fails at once from spinning; the log says it once until an accept succeeds.
      if (!failing) bridge_log()->warn("bridge accept failed, retrying: {}", error.message());
      failing = true;
      auto pause = runtime.clock->sleep_for(kAcceptBackoff);
      co_await std::move(pause);
      continue;
    }
    failing = false;
    auto socket = std::make_shared<tcp::socket>(std::move(std::get<1>(accepted)));
    // The slots are for our own user's clients: another user's connection is closed before it can
    // hold one, and so is one whose owner the kernel cannot name.
    auto owner_check = peer_is_ours(runtime, socket);
    if (!(co_await std::move(owner_check))) {
      close_connection(*socket);
      continue;
    }
    if (waiting_for_hello->load() >= kMaxUnauthenticatedConnections) {
      close_connection(*socket);
      continue;
    }
    // Frames are small and answered at once: without this they wait for delayed ACKs.
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);
    if (ec) {
      close_connection(*socket);
      continue;
    }
    waiting_for_hello->fetch_add(1);
    auto connection = handle_bridge_connection(std::move(socket), state, bridge_token, extension_id, runtime,
                                               HelloSlot(waiting_for_hello));
    core::spawn(runtime.executor, std::move(connection));
  }
}

asio::awaitable<void> handle_bridge_connection(std::shared_ptr<tcp::socket> socket,
                                               std::shared_ptr<ExtensionBridgeState> state,
                                               std::string bridge_token, std::string extension_id,
                                               BridgeRuntime runtime, HelloSlot hello_slot) {
  core::Clock& clock = *runtime.clock;

  // 1-2: the hello, within the deadline, read alone and with a small limit: a peer that has not
  // authenticated holds one small buffer at most.
  std::optional<core::JsonValue> hello;
  {
    auto reading = read_hello(socket);
    auto waiting = clock.sleep_until(clock.now() + kHelloTimeout);
    auto first = co_await (std::move(reading) || std::move(waiting));
    if (first.index() == 0 && std::get<0>(first)) hello = std::move(*std::get<0>(first));
  }
  hello_slot.release();
  if (!hello || !check_bridge_hello(*hello, extension_id, bridge_token)) {
    close_connection(*socket);
    co_return;
  }

  // 3-8: admission, under the setup lock so a restart is seen whole or not at all. A peer that passed
  // the hello holds the token, so a refusal tells it why: the extension then waits longer before it
  // tries again instead of starting a host every few seconds.
  std::optional<core::Receiver<ExtensionCommandItem>> commands;
  std::optional<core::OneshotReceiver<std::monostate>> stop;
  std::optional<BridgeRefusal> refused;
  std::uint64_t serial = 0;
  {
    auto setup = co_await state->setup_lock.lock();
    if (!state->accepting.load()) {
      refused = BridgeRefusal::not_accepting;
    } else {
      {
        auto token = co_await state->bridge_token.lock();
        if (!*token || **token != bridge_token) {
          close_connection(*socket);
          co_return;
        }
      }
      auto channel = core::channel<ExtensionCommandItem>(kCommandChannelCapacity);
      {
        auto slot = co_await state->connection_sender.lock();
        if (*slot && (*slot)->is_open()) {
          // Another connection is live; it stays untouched.
          refused = BridgeRefusal::another_connection;
        } else {
          serial = state->next_connection_serial.fetch_add(1);
          *slot = ConnectionSender{std::move(channel.first), serial};
        }
      }
      if (!refused) {
        commands.emplace(std::move(channel.second));
        auto signal = core::oneshot<std::monostate>();
        {
          auto slot = co_await state->connection_stop.lock();
          slot->emplace(std::move(signal.first));
        }
        stop.emplace(std::move(signal.second));
      }
    }
  }
  if (refused) {
    // Written outside the setup lock and within a deadline: a peer that does not read holds nothing.
    if (*refused == BridgeRefusal::another_connection) {
      bridge_log()->info("Refused a second Chrome extension connection: another one is live");
    } else {
      bridge_log()->info("Refused a Chrome extension connection: the bridge is not accepting connections");
    }
    const std::string bytes = *encode_extension_message(bridge_refusal_message(*refused));
    auto writing = write_extension_frame(*socket, bytes);
    auto waiting = clock.sleep_until(clock.now() + kRefusalWriteTimeout);
    (void)co_await (std::move(writing) || std::move(waiting));
    close_connection(*socket);
    co_return;
  }
  bridge_log()->info("Chrome extension connected (connection {})", serial);

  // The reader runs on this task's strand and keeps a frame whose reading has begun across every
  // other wait, so no frame is cut when a command or the stop wins a wait.
  auto ex = co_await asio::this_coro::executor;
  FrameReader reader =
      core::spawn_reader<core::JsonValue, std::string>(ex, 1, [socket] { return read_from(socket); });

  ReplySlots pending(state->reply_slots);
  RememberedLease remembered;

  // 9: the ready reply, the first thing this side writes. Every write races the stop signal, so a peer
  // that stops reading cannot hold a teardown or a restart.
  const std::string ready = *encode_extension_message(bridge_ready_message());
  auto write_ready = write_or_stop(*socket, ready, *stop);
  bool live = co_await std::move(write_ready);

  // 11: the loop. Sources are polled from a random first one, so none starves the others.
  while (live) {
    bool handled = false;
    const std::uint32_t first = core::random_below(3);
    for (std::uint32_t k = 0; k < 3 && live && !handled; ++k) {
      switch ((first + k) % 3) {
        case 0: {
          auto fired = stop->try_receive();
          if (fired || fired.error() == core::TryRecvError::closed) live = false;
          break;
        }
        case 1: {
          auto item = reader.items().try_recv();
          if (!item) {
            if (item.error() == core::TryRecvError::closed) live = false;
            break;
          }
          handled = true;
          if (!*item) {
            live = false;
            break;
          }
          pending.release_abandoned();
          core::JsonValue frame = std::move(**item);
          if (const std::string* id = request_identity(frame)) {
            if (pending.answer(*id, frame)) break;
          }
          if (const auto* id = frame.find("id"); id && !id->is_null()) break;
          if (auto event = parse_bridge_event(frame)) {
            auto handling = handle_bridge_event(*state, std::move(*event));
            co_await std::move(handling);
          }
          break;
        }
        case 2: {
          auto next = commands->try_recv();
          if (!next) {
            if (next.error() == core::TryRecvError::closed) live = false;
            break;
          }
          handled = true;
          pending.release_abandoned();
          ExtensionCommandItem item = std::move(*next);
          remember_lease(item.command, remembered);
          const std::string* id = request_identity(item.command);
          if (!id) {
            item.reply.send(std::unexpected(std::string(kMissingRequestIdentity)));
            break;
          }
          if (pending.contains(*id)) {
            item.reply.send(std::unexpected(std::string(kDuplicateOperation)));
            break;
          }
          // A command that cannot be framed fails alone; nothing of it reaches the wire.
          auto bytes = encode_extension_message(item.command);
          if (!bytes) {
            item.reply.send(std::unexpected(std::move(bytes.error())));
            break;
          }
          pending.add(*id, std::move(item.reply));
          // A failed write ends the connection; its reply slot learns of it with the others below.
          auto writing = write_or_stop(*socket, *bytes, *stop);
          if (!(co_await std::move(writing))) live = false;
          break;
        }
      }
    }
    if (live && !handled) {
      auto wait = (stop->ready() || reader.items().ready() || commands->ready());
      co_await std::move(wait);
    }
  }

  // 12: the end.
  bridge_log()->info("Chrome extension disconnected (connection {})", serial);
  pending.end(kDisconnectedUncertain);
  if (remembered) {
    auto reporting = report_lost_lease(*state, runtime.emit, std::move(*remembered));
    co_await std::move(reporting);
  }
  // From here the connection sender's channel reads closed: the bridge is not connected and the next
  // hello may go live. Commands still queued are dropped with their reply slots.
  stop.reset();
  commands.reset();
  close_connection(*socket);
}

}  // namespace quorval::chrome_extension
