#include "chrome_extension/relay_pump.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "chrome_extension/bridge_frames.h"
#include "chrome_extension/bridge_round_trip.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/extension_activity.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/tls.h"
#include "core/websocket_client.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::array<std::string_view, 20> kRelayMethods = {"page.act",
                                                            "page.read",
                                                            "page.wait",
                                                            "page.locate",
                                                            "page.scroll",
                                                            "page.observe",
                                                            "page.capture",
                                                            "page.read_chunk",
                                                            "tabs.list",
                                                            "tabs.create",
                                                            "tabs.navigate",
                                                            "frames.list",
                                                            "form.prepare",
                                                            "form.commit",
                                                            "clinical.select_patient",
                                                            "clinical.destination",
                                                            "clinical.inspect",
                                                            "clinical.capture",
                                                            "clinical.recheck",
                                                            "clinical.insert"};

constexpr std::array<std::string_view, 5> kWriteMethods = {"page.act", "form.commit", "tabs.navigate",
                                                           "clinical.insert", "clinical.select_patient"};

using RelayReader = core::FrameReader<core::WebSocketMessage, core::NetError>;

asio::awaitable<std::expected<core::WebSocketMessage, core::NetError>> read_relay(
    std::shared_ptr<core::WebSocketConnection> socket) {
  // Built before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = socket->read();
  co_return co_await std::move(op);
}

// A pump that goes away before it published its reason (its task aborted, the runtime stopping)
// leaves "aborted", so nobody waits for an end that never comes.
struct EndReasonGuard {
  core::StatusValue end_reason;
  ~EndReasonGuard() { core::watch_set_once(end_reason, static_cast<std::uint8_t>(RelayEndReason::aborted)); }
};

RelayEndReason reason_for_run_state(std::uint8_t state) {
  switch (state) {
    case 1:
      return RelayEndReason::yielded;
    case 3:
      return RelayEndReason::extension_lost;
    default:
      return RelayEndReason::aborted;
  }
}

bool reply_has_error(const core::JsonValue& reply) {
  const auto* error = reply.is_object() ? reply.find("error") : nullptr;
  return error && !error->is_null();
}

core::JsonValue lease_params(const std::string& generation, const std::string& task_id) {
  auto params = core::JsonValue::object();
  params.set("generation", generation);
  params.set("task_id", task_id);
  return params;
}

class RelayPump {
 public:
  explicit RelayPump(RelayPumpInputs& in)
      : in_(in), bridge_(*in.extension->bridge), clock_(*in.clock), ready_(std::move(in.ready)) {}

  asio::awaitable<RelayEndReason> run() {
    auto opening = open();
    if (!co_await std::move(opening)) co_return RelayEndReason::relay_dropped;
    auto ticket = core::JsonValue::object();
    ticket.set("ticket", in_.ticket);
    auto ticket_text = core::write_json(ticket);
    if (!ticket_text) co_return RelayEndReason::relay_dropped;
    auto sending = socket_->send_text(std::move(*ticket_text));
    if (!co_await std::move(sending)) co_return RelayEndReason::relay_dropped;

    if (in_.renewal_interval) next_renewal_ = clock_.now() + *in_.renewal_interval;
    auto looping = main_loop();
    co_return co_await std::move(looping);
  }

  // Drops the readiness signal when unfired and the relay WebSocket, without a close frame.
  void drop_relay() {
    ready_.reset();
    reader_.reset();
    if (socket_) socket_->abort();
    socket_.reset();
  }

 private:
  asio::awaitable<bool> open() {
    auto tls = in_.tls;
    if (!tls && in_.relay_url.starts_with("wss:")) {
      auto made = core::make_tls_client_context({});
      if (!made) co_return false;
      tls = *made;
    }
    core::WebSocketConnectRequest request;
    request.url = in_.relay_url;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayOpenTimeout);
    core::WebSocketOptions options;
    options.max_message_bytes = kMaxRelayMessageBytes;
    options.max_frame_bytes = kMaxRelayMessageBytes;
    options.read_buffer_bytes = kMaxRelayMessageBytes + 4096;
    options.allow_plain_loopback = true;  // only "ws" to the local development hosts passed the checks
    options.tcp_no_delay = true;
    auto ex = co_await asio::this_coro::executor;
    auto connecting = core::connect_websocket(ex, tls, std::move(request), options);
    auto bounded = core::with_timeout(clock_, kRelayOpenTimeout, std::move(connecting));
    auto opened = co_await std::move(bounded);
    if (!opened || !*opened) co_return false;
    socket_ = std::move(**opened);
    // Pings and pongs count as hearing from the relay, and wake the loop so that an answered ping
    // is settled when it is heard, not when its limit comes; the handler may outlive the pump, so
    // it holds only what it shares.
    heard_control_ = std::make_shared<std::atomic<core::Duration::rep>>(clock_.now().time_since_epoch().count());
    socket_->set_control_handler([heard = heard_control_, woken = heard_wake_, clock = in_.clock](
                                     core::WebSocketControlKind, std::string_view) {
      heard->store(clock->now().time_since_epoch().count());
      woken->notify_one();
    });
    last_heard_ = clock_.now();
    reader_.emplace(core::spawn_reader<core::WebSocketMessage, core::NetError>(
        ex, 1, [socket = socket_] { return read_relay(socket); }));
    co_return true;
  }

  asio::awaitable<RelayEndReason> main_loop() {
    auto run_state = in_.relay.run_state.watch();
    for (;;) {
      // The run state is looked at first, then the renewal, then the relay: a stop, a yield or a
      // lost lease is acted on before anything else.
      if (std::uint8_t state = in_.relay.run_state.get(); state != 0) {
        auto reason = reason_for_run_state(state);
        if (reason == RelayEndReason::yielded) {
          auto closing = socket_->close(1000, "yielded");
          (void)co_await std::move(closing);
        }
        co_return reason;
      }
      if (next_renewal_ && clock_.now() >= *next_renewal_) {
        // A late tick is not made up: the next one comes a full interval after this one.
        next_renewal_ = clock_.now() + *in_.renewal_interval;
        auto renewing = send_extension_command(
            bridge_, extension_command("lease.renew", lease_params(in_.generation, in_.session_id)), clock_);
        auto renewed = co_await std::move(renewing);
        if (!renewed || reply_has_error(*renewed)) co_return RelayEndReason::extension_lost;
        continue;
      }
      // Liveness: a relay silent since the ping for the pong limit has dropped (a sleep, a lost NAT
      // entry), so its lease is not renewed for ever and the next task is not refused as busy.
      const auto heard = std::max(last_heard_, core::MonoTime(core::Duration(heard_control_->load())));
      if (ping_sent_ && heard >= *ping_sent_) ping_sent_.reset();
      if (ping_sent_ && clock_.now() >= *ping_sent_ + kRelayPongLimit) co_return RelayEndReason::relay_dropped;
      if (!ping_sent_ && clock_.now() >= heard + kRelayPingIdle) {
        ping_sent_ = clock_.now();
        auto pinging = socket_->ping("quorval");
        if (!co_await std::move(pinging)) co_return RelayEndReason::relay_dropped;
        continue;
      }
      const core::MonoTime liveness_at = ping_sent_ ? *ping_sent_ + kRelayPongLimit : heard + kRelayPingIdle;

      auto item = reader_->items().try_recv();
      if (item) {
        if (!*item) co_return RelayEndReason::relay_dropped;
        last_heard_ = clock_.now();
        auto handling = handle_message(std::move(**item));
        auto outcome = co_await std::move(handling);
        if (outcome) co_return *outcome;
        continue;
      }
      if (item.error() == core::TryRecvError::closed) co_return RelayEndReason::relay_dropped;

      const core::MonoTime wake_at = next_renewal_ ? std::min(*next_renewal_, liveness_at) : liveness_at;
      auto waiting = (run_state.changed() || clock_.sleep_until(wake_at) || reader_->items().ready() ||
                      heard_wake_->notified());
      co_await std::move(waiting);
    }
  }

  // None: go on with the next message.
  asio::awaitable<std::optional<RelayEndReason>> handle_message(core::WebSocketMessage message) {
    switch (message.kind) {
      case core::WebSocketMessageKind::close:
        co_return RelayEndReason::closed;
      case core::WebSocketMessageKind::binary:
        co_return std::nullopt;
      case core::WebSocketMessageKind::text:
        break;
    }
    // Tested before parsing: the limit of a bridge frame.
    if (message.data.size() > kMaxRelayMessageBytes) co_return RelayEndReason::relay_dropped;
    auto parsed = core::parse_json(message.data);
    if (!parsed) co_return RelayEndReason::relay_dropped;
    core::JsonValue command = std::move(*parsed);
    if (command.is_object()) {
      const auto* quorval = command.find("quorval");
      if (quorval && quorval->is_string() && quorval->as_string() == "ready") {
        if (ready_) {
          ready_->send(std::monostate{});
          ready_.reset();
        }
        co_return std::nullopt;
      }
    }
    auto* params = command.is_object() ? command.find("params") : nullptr;
    if (!params || !params->is_object() || !is_relay_method(command.find("method")))
      co_return RelayEndReason::relay_dropped;
    auto forwarding = forward(std::move(command));
    co_return co_await std::move(forwarding);
  }

  asio::awaitable<std::optional<RelayEndReason>> forward(core::JsonValue command) {
    // The service's own values are replaced: the extension acts only under this lease.
    auto& params = *command.find("params");
    params.set("task_id", in_.session_id);
    params.set("generation", in_.generation);
    // The limit holds for what the extension receives, with the lease fields just added: a command
    // that only they push over it is the relay's fault and ends it, before anything is sent.
    if (!encode_extension_message(command)) co_return RelayEndReason::relay_dropped;
    const bool write = is_write_method(command.find("method")->as_string());
    RelayActivityContext activity{in_.emit, in_.session_id, in_.generation};
    auto working = emit_extension_activity(bridge_, activity, command, nullptr, "working");
    co_await std::move(working);

    // A stop or a lost lease ends the wait at once; a yield waits for the reply to go back first.
    if (std::uint8_t state = in_.relay.run_state.get(); state >= 2) co_return reason_for_run_state(state);
    // From here the write may reach the extension: a session that ends before its reply leaves the
    // flag set, and whoever follows the session reports that write uncertain.
    if (write) in_.relay.in_flight_write->store(true);
    auto stopping = wait_relay_state_change(in_.relay.run_state, [](std::uint8_t v) { return v >= 2; });
    auto sending = send_extension_command(bridge_, command, clock_);
    auto outcome = co_await (std::move(stopping) || std::move(sending));
    if (outcome.index() == 0) co_return reason_for_run_state(std::get<0>(outcome));
    auto reply = std::move(std::get<1>(outcome));
    if (!reply) co_return RelayEndReason::extension_lost;

    in_.relay.in_flight_write->store(false);
    auto answered = emit_extension_activity(bridge_, activity, command, &*reply,
                                            reply_has_error(*reply) ? "error" : "ready");
    co_await std::move(answered);
    auto text = core::write_json(reply->canonical());
    if (!text) co_return RelayEndReason::relay_dropped;
    auto sending_back = socket_->send_text(std::move(*text));
    if (!co_await std::move(sending_back)) co_return RelayEndReason::relay_dropped;
    co_return std::nullopt;
  }

  RelayPumpInputs& in_;
  ExtensionBridgeState& bridge_;
  core::Clock& clock_;
  std::optional<core::OneshotSender<std::monostate>> ready_;
  std::shared_ptr<core::WebSocketConnection> socket_;
  std::optional<RelayReader> reader_;
  std::optional<core::MonoTime> next_renewal_;
  core::MonoTime last_heard_{};                // the last message read from the relay
  std::optional<core::MonoTime> ping_sent_;    // a ping not yet followed by anything heard
  std::shared_ptr<std::atomic<core::Duration::rep>> heard_control_ =
      std::make_shared<std::atomic<core::Duration::rep>>(0);  // the last ping or pong, on the clock
  std::shared_ptr<core::Notify> heard_wake_ = std::make_shared<core::Notify>();  // a ping or pong came
};

}  // namespace

std::string_view relay_end_reason_word(RelayEndReason reason) {
  switch (reason) {
    case RelayEndReason::closed:
      return "closed";
    case RelayEndReason::relay_dropped:
      return "relay_dropped";
    case RelayEndReason::extension_lost:
      return "extension_lost";
    case RelayEndReason::aborted:
      return "aborted";
    case RelayEndReason::yielded:
      return "yielded";
  }
  return "aborted";
}

core::JsonValue serialize_relay_end_reason(RelayEndReason reason) {
  return core::JsonValue(relay_end_reason_word(reason));
}

std::optional<RelayEndReason> relay_end_reason_of(std::uint8_t value) {
  if (value > static_cast<std::uint8_t>(RelayEndReason::yielded)) return std::nullopt;
  return static_cast<RelayEndReason>(value);
}

bool is_relay_method(std::string_view method) {
  return std::find(kRelayMethods.begin(), kRelayMethods.end(), method) != kRelayMethods.end();
}

bool is_relay_method(const core::JsonValue* method) {
  return method && method->is_string() && is_relay_method(method->as_string());
}

bool is_write_method(std::string_view method) {
  return std::find(kWriteMethods.begin(), kWriteMethods.end(), method) != kWriteMethods.end();
}

asio::awaitable<std::optional<RelayEndReason>> wait_relay_end(const RelayAttachment& relay,
                                                              core::Clock& clock, core::Duration timeout) {
  auto waiting = relay.end_reason.wait_set();
  auto bounded = core::with_timeout(clock, timeout, std::move(waiting));
  auto ended = co_await std::move(bounded);
  if (!ended) co_return std::nullopt;
  co_return relay_end_reason_of(*ended);
}

asio::awaitable<void> run_relay_pump(RelayPumpInputs inputs) {
  EndReasonGuard guard{inputs.relay.end_reason};
  ExtensionBridgeState& bridge = *inputs.extension->bridge;
  core::Clock& clock = *inputs.clock;

  RelayPump pump(inputs);
  auto running = pump.run();
  const RelayEndReason reason = co_await std::move(running);
  pump.drop_relay();

  // Released for every reason, also when the extension is gone (then it fails at once).
  auto releasing = send_extension_command(
      bridge, extension_command("lease.release", lease_params(inputs.generation, inputs.session_id)), clock);
  (void)co_await std::move(releasing);

  if (inputs.emit) {
    auto ending = emit_extension_disconnected(bridge, inputs.emit, inputs.session_id);
    co_await std::move(ending);
  }
  {
    // A newer relay that has replaced this one in the record stays.
    auto lease = co_await bridge.extension_lease.lock();
    if (*lease && (*lease)->same_relay(inputs.relay)) lease->reset();
  }
  core::watch_set_once(inputs.relay.end_reason, static_cast<std::uint8_t>(reason));
}

}  // namespace quorval::chrome_extension
