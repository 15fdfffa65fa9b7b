#include "chrome/chrome_commands.h"

#include <chrono>
#include <utility>

#include "chrome/chrome_connection.h"
#include "config/settings.h"
#include "core/clock.h"
#include "core/logging.h"

namespace quorval::chrome {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kSessionSlotTests = 25;
constexpr auto kSessionSlotSleep = 20ms;
constexpr auto kChromePromptTimeout = 90s;
constexpr auto kRelayOpenTimeout = 15s;
constexpr auto kReadinessTimeout = 30s;
// How long a replaced session's reader may take to let go of its broker.
constexpr auto kReplacedReaderTimeout = 2s;

auto commands_log() {
  return core::logger("quorval_desktop_lib::chrome::connection");
}

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool finished(const core::TaskHandle<void>& task) {
  return !task.valid() || task.is_finished();
}

const chrome_extension::EnvLookup& environment(const ChromeState& state) {
  static const chrome_extension::EnvLookup process = chrome_extension::process_environment();
  return state.options.env ? state.options.env : process;
}

std::string_view service_domain(const ChromeState& state) {
  return state.options.service_domain.empty() ? config::kProductDomain
                                              : std::string_view(state.options.service_domain);
}

// The browser-level DevTools address from DevToolsActivePort, or the sentence for the user.
std::expected<std::string, std::string> locate_browser_endpoint(const ChromeState& state) {
  auto path = read_devtools_active_port(environment(state));
  if (!path) return std::unexpected(path.error());
  auto contents = read_text_file(*path);
  if (!contents) return std::unexpected(remote_debugging_hint());
  return devtools_browser_url(*contents);
}

}  // namespace

ChromeState::ChromeState(Options o) : options(std::move(o)) {}

core::CommandResult chrome_status(ChromeState& state) {
  const bool available = locate_browser_endpoint(state).has_value();
  JsonValue answer = JsonValue::object();
  answer.set("available", available);
  answer.set("message", available ? std::string(kChromeReady) : remote_debugging_hint());
  return core::command_value(answer);
}

asio::awaitable<core::CommandResult> chrome_connect(shell::AppHandle app, ChromeState& state,
                                                    chrome_extension::ChromeExtensionState& extension,
                                                    ChromeTransportGate& gate, std::string session_id,
                                                    std::string relay_url, std::string ticket,
                                                    std::string origin,
                                                    std::optional<std::vector<std::string>> allowed_origins,
                                                    std::optional<bool> allow_navigation) {
  core::Runtime& runtime = app->runtime();
  core::Clock& clock = runtime.clock();

  // 1. One connect attempt at a time, and never while the extension relay drives Chrome. Held to
  // the end of the attempt.
  auto taking = take_transport_gate(gate, clock, [&extension] { return extension_relay_live(extension); });
  auto gate_hold = co_await std::move(taking);
  if (!gate_hold) co_return std::unexpected(std::move(gate_hold.error()));

  // 2-5. The arguments.
  auto relay = check_chrome_relay_url(relay_url, service_domain(state));
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  if (!core::is_canonical_web_origin(origin)) co_return fail(kInvalidEhrOrigin);
  std::vector<std::string> scope = allowed_origins ? std::move(*allowed_origins) : std::vector<std::string>{};
  if (scope.size() > kMaxScopeOrigins || parse_scope_origins(scope)) co_return fail(kInvalidTaskScope);
  if (ticket.size() < kMinTicketBytes || ticket.size() > kMaxTicketBytes)
    co_return fail(kInvalidConnectionTicket);

  // 6. A disconnect or another connect under way refuses this one; held to the end.
  auto connect_hold = state.connect_lock.try_lock();
  if (!connect_hold) co_return fail(kConnectLockHeld);

  // 7. Give another session's connection about half a second to end.
  for (int tests = 0; tests < kSessionSlotTests;) {
    ++tests;
    {
      auto slot = state.session.lock();
      if (!slot) co_return fail(kChromeConnectionUnavailable);
      const auto& current = **slot;
      if (!current || current->session_id == session_id || finished(current->task)) break;
    }
    co_await clock.sleep_for(kSessionSlotSleep);
  }

  // 8. Clear a finished session, replace this session's own older connection, or refuse.
  std::optional<ChromeSession> replaced;
  {
    auto slot = state.session.lock();
    if (!slot) co_return fail(kChromeConnectionUnavailable);
    auto& current = **slot;
    if (current && !finished(current->task) && current->session_id != session_id)
      co_return fail(kOtherSessionConnected);
    replaced = std::exchange(current, std::nullopt);
  }
  if (replaced && !finished(replaced->task)) {
    replaced->task.abort();
    // Its reader lets go of the broker as it ends; wait for that so step 10 sees the broker's fate.
    auto ending = core::with_timeout(clock, kReplacedReaderTimeout, replaced->task.join());
    (void)co_await std::move(ending);
  }
  replaced.reset();

  // 9. Where Chrome listens.
  auto locating = core::run_blocking(runtime.blocking(), [&state] { return locate_browser_endpoint(state); });
  auto endpoint = co_await std::move(locating);
  if (!endpoint) co_return fail(kRemoteDebuggingHint);
  if (!*endpoint) co_return std::unexpected(std::move(endpoint->error()));
  const std::string browser_url = std::move(**endpoint);

  // 10-11. The broker: the running one, or a new one on a new DevTools WebSocket (Chrome asks the
  // user first). Then attach this session to it as its client.
  std::optional<BrokerClient> client;
  std::optional<core::Receiver<JsonValue>> from_broker;
  {
    auto broker = co_await state.broker.lock();
    if (!*broker || !(*broker)->running()) {
      core::WebSocketConnectRequest request;
      request.url = browser_url;
      // The clock's deadline below decides; this one only backs it up.
      request.timeout = kChromePromptTimeout + 5s;
      auto opening =
          core::with_timeout(clock, kChromePromptTimeout,
                             core::connect_websocket(runtime.executor(), nullptr, std::move(request),
                                                     devtools_websocket_options()));
      auto opened = co_await std::move(opening);
      if (!opened || (!*opened && opened->error().error.kind == core::NetErrorKind::timeout)) {
        broker.unlock();
        co_return fail(kChromeConnectTimedOut);
      }
      if (!*opened) {
        commands_log()->info("Chrome's DevTools endpoint could not be opened: {}",
                             opened->error().error.message);
        broker.unlock();
        co_return fail(kRemoteDebuggingHint);
      }
      broker->emplace(BrokerSlot{start_chrome_broker(runtime, std::move(**opened))});
    }
    BrokerSlot& running = **broker;
    const std::uint64_t client_id = state.next_client_id.fetch_add(1) + 1;
    auto [to_client, client_end] = core::channel<JsonValue>(kClientChannelCapacity);
    BrokerAttach attach{origin, scope, std::move(to_client), client_id, allow_navigation.value_or(false)};
    auto attaching = running.broker.commands.send(std::move(attach));
    if (!(co_await std::move(attaching))) {
      broker.unlock();
      co_return fail(kChromeConnectionEnded);
    }
    client.emplace(running.broker.commands, running.broker.task, running.stopping, client_id);
    from_broker.emplace(std::move(client_end));
  }

  // 12-13. The relay to the service's session, and the ticket as its first frame. From here every
  // failure drops `client`, which detaches it and stops the broker.
  core::WebSocketConnectRequest relay_request;
  relay_request.url = relay->href();
  relay_request.timeout = kRelayOpenTimeout + 5s;
  auto relay_opening =
      core::with_timeout(clock, kRelayOpenTimeout,
                         core::connect_websocket(runtime.executor(), state.options.relay_tls,
                                                 std::move(relay_request), devtools_websocket_options()));
  auto relay_opened = co_await std::move(relay_opening);
  if (!relay_opened || (!*relay_opened && relay_opened->error().error.kind == core::NetErrorKind::timeout))
    co_return fail(kRelayTimedOut);
  if (!*relay_opened) {
    commands_log()->info("the relay could not be opened: {}", relay_opened->error().error.message);
    co_return fail(kRelayFailed);
  }
  std::shared_ptr<core::WebSocketConnection> relay_socket = std::move(**relay_opened);
  JsonValue hello = JsonValue::object();
  hello.set("ticket", ticket);
  auto hello_text = core::write_json(hello);
  bool sent = false;
  if (hello_text) {
    auto sending = relay_socket->send_text(std::move(*hello_text));
    sent = (co_await std::move(sending)).has_value();
  }
  if (!sent) {
    relay_socket->abort();
    co_return fail(kTicketNotSent);
  }

  // 14-15. The relay reader serves the session from here; the slot names it.
  auto [ready_tx, ready_rx] = core::oneshot<std::monostate>();
  auto reader = runtime.spawn(run_relay_reader(std::move(relay_socket), std::move(*client),
                                               std::move(*from_broker), std::move(ready_tx)));
  client.reset();
  {
    auto slot = state.session.lock();
    if (!slot) {
      reader.abort();
      co_return fail(kChromeConnectionUnavailable);
    }
    **slot = ChromeSession{session_id, reader};
  }

  // 16. The service says when it has attached to the tabs.
  auto waiting = core::with_timeout(clock, kReadinessTimeout, ready_rx.receive());
  auto ready = co_await std::move(waiting);
  if (ready && *ready) {
    commands_log()->info("Chrome is connected to a remote-debugging session");
    co_return core::command_null();
  }
  {
    auto slot = state.session.lock();
    if (!slot) co_return fail(kChromeConnectionUnavailable);
    if (auto taken = std::exchange(**slot, std::nullopt)) taken->task.abort();
  }
  co_return fail(kNotReady);
}

asio::awaitable<core::CommandResult> chrome_disconnect(ChromeState& state, std::string session_id) {
  auto connect_hold = state.connect_lock.try_lock();
  if (!connect_hold) co_return fail(kDisconnectDuringConnect);
  {
    auto slot = state.session.lock();
    if (!slot) co_return fail(kChromeConnectionUnavailable);
    auto& current = **slot;
    // Another session's live connection is not this caller's to end.
    if (current && current->session_id != session_id && !finished(current->task))
      co_return core::command_null();
    if (auto taken = std::exchange(current, std::nullopt)) taken->task.abort();
  }
  {
    auto broker = co_await state.broker.lock();
    if (*broker) {
      (*broker)->stopping->store(true);
      (*broker)->broker.task.abort();
      broker->reset();
    }
  }
  co_return core::command_null();
}

}  // namespace quorval::chrome
