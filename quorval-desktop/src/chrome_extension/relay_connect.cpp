#include "chrome_extension/relay_connect.h"

#include <stdexcept>
#include <utility>

#include "chrome/chrome_state.h"
#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/bridge_round_trip.h"
#include "chrome_extension/bridge_start.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/extension_discovery.h"
#include "chrome_extension/relay_pump.h"
#include "chrome_extension/teach_recording.h"
#include "chrome_extension/website_scope.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kRelaySlotTests = 25;
constexpr auto kRelaySlotSleep = 20ms;

using Result = std::expected<RelayAttachment, std::string>;

Result fail_attach(std::string_view sentence) {
  return Result(std::unexpect, std::string(sentence));
}

template <class T>
std::shared_ptr<T> registered(const shell::AppHandle& app) {
  auto state = app->try_state<T>();
  if (!state) throw std::logic_error(std::string(T::type_name) + " is not registered");
  return state;
}

bool pump_live(const std::optional<RelayConnection>& slot) {
  return slot && slot->pump.valid() && !slot->pump.is_finished();
}

bool is_protocol_one(const core::JsonValue* value) {
  return value && value->is_integer() && !value->is_negative_integer() && value->as_unsigned_integer() == 1;
}

const core::JsonValue* member(const core::JsonValue* object, std::string_view key) {
  return object && object->is_object() ? object->find(key) : nullptr;
}

// The relay slot wait: half a second at most for the extension's previous relay (another session)
// to end. The slot's lock stays held throughout.
asio::awaitable<bool> extension_free_after_wait(RelayConnectionGuard& slot, const std::string& session_id,
                                                core::Clock& clock) {
  for (int tests = 0; tests < kRelaySlotTests; ++tests) {
    if (!*slot || (*slot)->session_id == session_id || !pump_live(*slot)) break;
    co_await clock.sleep_for(kRelaySlotSleep);
  }
  co_return !pump_live(*slot);
}

core::JsonValue lease_acquire_params(const RelayConnectRequest& request, const ResolvedTaskProfile& profile,
                                     const std::string& generation) {
  auto params = core::JsonValue::object();
  params.set("allow_navigation", profile.allow_navigation);
  params.set("generation", generation);
  if (request.background) params.set("mode", "background");
  auto origins = core::JsonValue::array();
  for (const auto& origin : request.origins) origins.push_back(origin);
  params.set("origins", std::move(origins));
  if (request.background && request.owner) {
    auto owner = core::JsonValue::object();
    owner.set("bot_id", request.owner->bot_id);
    owner.set("bot_name", request.owner->bot_name);
    params.set("owner", std::move(owner));
  }
  params.set("task_id", request.session_id);
  params.set("task_profile", profile.profile);
  if (request.background) params.set("ttl_s", kBackgroundLeaseTtlSeconds);
  return params;
}

// The reply to "lease.acquire": success once the extension holds the lease.
std::expected<void, std::string> check_lease_reply(const core::JsonValue& reply, const std::string& profile) {
  if (const auto* error = member(&reply, "error"); error && !error->is_null()) {
    const auto* message = member(error, "message");
    if (message && message->is_string()) return std::unexpected(message->as_string());
    return std::unexpected(std::string(kScopeRejected));
  }
  const auto* result = member(&reply, "result");
  const auto* capabilities = member(result, "capabilities");
  if (!is_protocol_one(member(result, "protocol")) || !capabilities ||
      !supports_reviewed_profile(*capabilities, profile))
    return std::unexpected(std::string(kExtensionIncompatible));
  return {};
}

// After a relay that never became ready the bridge comes down, so the extension reconnects afresh.
asio::awaitable<void> drop_bridge_connection(ChromeExtensionState& state) {
  {
    auto accept = co_await state.accept_task.lock();
    accept->abort();
  }
  std::optional<core::OneshotSender<std::monostate>> stop;
  {
    auto slot = co_await state.bridge->connection_stop.lock();
    stop = std::move(*slot);
    slot->reset();
  }
  if (stop) stop->send(std::monostate{});
  std::optional<ConnectionSender> sender;
  {
    auto slot = co_await state.bridge->connection_sender.lock();
    sender = std::move(*slot);
    slot->reset();
  }
}

asio::awaitable<bool> remote_debugging_live(chrome::ChromeState& state) {
  co_return chrome::check_transport_slot(state);
}

asio::awaitable<std::expected<void, std::string>> refresh_program_bridge(std::weak_ptr<shell::App> weak) {
  auto app = weak.lock();
  if (!app) co_return std::unexpected(std::string("Extension discovery was interrupted"));
  auto refreshing = refresh_extension_bridge(app, false);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

RelayRuntime relay_runtime(const shell::AppHandle& app) {
  RelayRuntime runtime;
  runtime.extension = registered<ChromeExtensionState>(app);
  runtime.chrome = registered<chrome::ChromeState>(app);
  runtime.gate = registered<chrome::ChromeTransportGate>(app);
  runtime.clock = app->runtime().shared_clock();
  core::Runtime* tasks = &app->runtime();  // outlives every task it runs
  runtime.spawn = [tasks](asio::awaitable<void> task) { return tasks->spawn(std::move(task)); };
  std::weak_ptr<shell::App> weak = app;
  runtime.refresh_bridge = [weak] { return refresh_program_bridge(weak); };
  runtime.emit = [weak](std::string_view event, const core::JsonValue& payload) {
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
  return runtime;
}

asio::awaitable<BridgeHelloAnswer> bridge_hello(ExtensionBridgeState& state, core::Clock& clock) {
  std::uint64_t serial = 0;
  {
    auto slot = co_await state.connection_sender.lock();
    if (!*slot || !(*slot)->is_open()) co_return BridgeHelloAnswer::no_live_connection;
    serial = (*slot)->serial;
  }
  {
    auto cache = co_await state.hello_cache.lock();
    if (*cache && (*cache)->connection_serial == serial)
      co_return (*cache)->background_leases ? BridgeHelloAnswer::supported : BridgeHelloAnswer::not_supported;
  }
  auto sending = send_extension_command(state, extension_command("bridge.hello"), clock, kBridgeHelloTimeout);
  auto reply = co_await std::move(sending);
  if (!reply) co_return BridgeHelloAnswer::not_supported;

  bool background = false;
  const auto* error = member(&*reply, "error");
  const auto* result = member(&*reply, "result");
  const auto* modes = member(result, "lease_modes");
  if ((!error || error->is_null()) && is_protocol_one(member(result, "protocol")) && modes &&
      modes->is_array()) {
    for (const auto& mode : modes->as_array())
      background = background || (mode.is_string() && mode.as_string() == "background");
  }
  {
    auto cache = co_await state.hello_cache.lock();
    *cache = HelloCacheEntry{serial, background};
  }
  co_return background ? BridgeHelloAnswer::supported : BridgeHelloAnswer::not_supported;
}

RelayAttachment prepare_relay_connection(std::string session_id, bool background) {
  RelayAttachment relay;
  relay.session_id = std::move(session_id);
  relay.background = background;
  return relay;
}

asio::awaitable<Result> connect_extension_relay(RelayRuntime runtime, RelayConnectRequest request) {
  ChromeExtensionState& extension = *runtime.extension;
  ExtensionBridgeState& bridge = *extension.bridge;
  core::Clock& clock = *runtime.clock;

  // 2: the gate, and the other browser path must not be live. Released on every way out.
  chrome::ChromeState& chrome_state = *runtime.chrome;
  auto gating = chrome::take_transport_gate(*runtime.gate, clock,
                                            [&chrome_state] { return remote_debugging_live(chrome_state); });
  auto gate = co_await std::move(gating);
  if (!gate) co_return fail_attach(gate.error());

  // 3
  auto refreshing = runtime.refresh_bridge();
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return fail_attach(refreshed.error());

  // 4
  if (auto ok = check_relay_url(request.relay_url, runtime.service_domain); !ok)
    co_return fail_attach(ok.error());
  if (auto ok = check_relay_ticket(request.ticket); !ok) co_return fail_attach(ok.error());
  if (!check_website_scope(request.origins)) co_return fail_attach(kInvalidWebsiteScope);

  // 5: held to the end, through the yield and readiness waits.
  auto slot = extension.relay_connection.try_lock();
  if (!slot) co_return fail_attach(kRelaySlotBusy);

  // 6: an interactive session takes the extension over from a bot in the background.
  if (!request.background) {
    std::optional<RelayAttachment> current;
    {
      auto lease = co_await bridge.extension_lease.lock();
      current = *lease;
    }
    if (current && current->background && current->end_reason.get() == core::StatusValue::unset) {
      core::watch_mark_ready(current->run_state);
      auto waiting = wait_relay_end(*current, clock, kYieldWait);
      (void)co_await std::move(waiting);
    }
  }

  // 7
  auto waiting = extension_free_after_wait(*slot, request.session_id, clock);
  if (!co_await std::move(waiting)) co_return fail_attach(kExtensionOwned);

  // 8
  auto recording = is_recording_active(extension);
  if (co_await std::move(recording)) co_return fail_attach(kRecordingHoldsExtension);

  // 9
  auto profile = resolve_task_profile(request.task_profile, request.allow_navigation);
  if (!profile) co_return fail_attach(profile.error());

  // 10
  if (request.background) {
    auto asking = bridge_hello(bridge, clock);
    if (co_await std::move(asking) != BridgeHelloAnswer::supported)
      co_return fail_attach(kBackgroundUnsupported);
  }

  // 11-13
  std::string generation = new_request_id();
  // The release that undoes the acquire: sent when the acquire's answer is lost, or when the
  // extension granted a lease this desktop cannot use, so no lease is left held in the extension.
  auto release = [&] {
    auto params = core::JsonValue::object();
    params.set("generation", generation);
    params.set("task_id", request.session_id);
    return extension_command("lease.release", std::move(params));
  };
  auto acquiring = send_extension_start(
      bridge, extension_command("lease.acquire", lease_acquire_params(request, *profile, generation)), release(),
      clock);
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return fail_attach(acquired.error());
  if (auto ok = check_lease_reply(*acquired, profile->profile); !ok) {
    // A refusal (an error) holds nothing; a result the desktop cannot use may hold the lease.
    if (const auto* error = acquired->find("error"); !error || error->is_null()) {
      auto undoing = send_extension_undo(bridge, release(), clock);
      co_await std::move(undoing);
    }
    co_return fail_attach(ok.error());
  }

  // From here on the extension holds the lease. 14
  {
    auto store = co_await bridge.activity_store.lock();
    store->clear();
  }

  // 15-16
  RelayAttachment relay = prepare_relay_connection(request.session_id, request.background);
  relay.generation = generation;
  auto [ready_tx, ready_rx] = core::oneshot<std::monostate>();
  {
    auto lease = co_await bridge.extension_lease.lock();
    *lease = relay;
  }

  // 17-18
  RelayPumpInputs inputs{
      .emit = runtime.emit,
      .session_id = request.session_id,
      .generation = generation,
      .renewal_interval =
          request.background ? std::optional<core::Duration>(kBackgroundLeaseRenewal) : std::nullopt,
      .extension = runtime.extension,
      .relay_url = request.relay_url,
      .ticket = request.ticket,
      .ready = std::move(ready_tx),
      .relay = relay,
      .clock = runtime.clock,
      .tls = runtime.tls,
  };
  auto pump = runtime.spawn(run_relay_pump(std::move(inputs)));
  // A previous entry's pump has finished; its handle goes without stopping anything.
  **slot = RelayConnection{request.session_id, pump};

  // 19
  auto receiving = ready_rx.receive();
  auto bounded = core::with_timeout(clock, kRelayReadyTimeout, std::move(receiving));
  auto ready = co_await std::move(bounded);
  if (ready && *ready) co_return relay;

  (*slot)->reset();
  pump.abort();
  auto dropping = drop_bridge_connection(extension);
  co_await std::move(dropping);
  co_return fail_attach(kRelayNotReady);
}

}  // namespace quorval::chrome_extension
