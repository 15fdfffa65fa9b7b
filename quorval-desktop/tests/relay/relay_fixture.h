#pragma once

// The relay against real parts: the real bridge with a stand-in extension on a real loopback
// connection, and a loopback WebSocket server standing in for the service's relay.

#include <poll.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "bridge/bridge_fixture.h"
#include "chrome/chrome_state.h"
#include "chrome/chrome_transport_gate.h"
#include "chrome_extension/relay_connect.h"
#include "chrome_extension/relay_pump.h"
#include "support/test_server.h"

namespace quorval::chrome_extension::test {

namespace svc = quorval::test;

inline const std::string kTicket(40, 't');
inline const core::JsonValue kCapabilities =
    core::JsonValue::array({"authorized_frames", "reviewed_documents", "reviewed_native_forms"});

inline std::string method_of(const core::JsonValue& command) {
  const auto* m = command.find("method");
  return m && m->is_string() ? m->as_string() : std::string();
}

inline core::JsonValue reply_to(const core::JsonValue& command, core::JsonValue result) {
  auto reply = core::JsonValue::object();
  reply.set("id", command.find("id") ? *command.find("id") : core::JsonValue());
  reply.set("result", std::move(result));
  return reply;
}

inline core::JsonValue error_reply_to(const core::JsonValue& command, core::JsonValue error) {
  auto reply = core::JsonValue::object();
  reply.set("id", command.find("id") ? *command.find("id") : core::JsonValue());
  reply.set("error", std::move(error));
  return reply;
}

// What a current extension answers: hello with both lease modes, a lease with every capability,
// every other command with an empty result.
inline std::optional<core::JsonValue> default_reply(const core::JsonValue& command) {
  const auto method = method_of(command);
  auto result = core::JsonValue::object();
  if (method == "bridge.hello") {
    result.set("protocol", 1);
    result.set("lease_modes", core::JsonValue::array({"foreground", "background"}));
  } else if (method == "lease.acquire") {
    result.set("protocol", 1);
    result.set("capabilities", kCapabilities);
  }
  return reply_to(command, std::move(result));
}

// The extension on the far side of the bridge, on a thread of its own: it records every command and
// answers with its handler (no answer when the handler gives none; the test may answer later).
class FakeExtension {
 public:
  using Handler = std::function<std::optional<core::JsonValue>(const core::JsonValue&)>;

  explicit FakeExtension(fx::FramedStream stream) : stream_(std::move(stream)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeExtension() { disconnect(); }

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<core::JsonValue> commands(const std::string& method = {}) {
    std::lock_guard lock(mutex_);
    std::vector<core::JsonValue> out;
    for (const auto& c : commands_)
      if (method.empty() || method_of(c) == method) out.push_back(c);
    return out;
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : commands_) out.push_back(method_of(c));
    return out;
  }
  // The first `count` commands of `method`, once they arrived.
  std::vector<core::JsonValue> wait_for(const std::string& method, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    auto enough = [&] {
      std::size_t n = 0;
      for (const auto& c : commands_) n += method_of(c) == method ? 1 : 0;
      return n >= count;
    };
    changed_.wait_for(lock, kWait, enough);
    lock.unlock();
    return commands(method);
  }
  bool send(const core::JsonValue& frame) {
    std::lock_guard lock(write_mutex_);
    return stream_.write_frame(compact(frame)).has_value();
  }
  // The extension goes away: its end of the connection closes.
  void disconnect() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    stream_.close();
  }
  bool saw_end() const { return saw_end_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{stream_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      auto frame = stream_.read_frame(fx::deadline_in(kWait));
      if (!frame) {
        saw_end_ = true;
        return;
      }
      auto command = core::parse_json(*frame);
      if (!command) continue;
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(*command);
        handler = handler_;
      }
      changed_.notify_all();
      auto reply = handler(*command);
      if (reply) send(*reply);
    }
  }

  fx::FramedStream stream_;
  std::mutex write_mutex_;  // the test thread may answer while the serving thread reads
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<core::JsonValue> commands_;  // guarded by mutex_
  Handler handler_ = default_reply;        // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_end_{false};
  std::thread thread_;
};

class RelayTest : public BridgeTest {
 protected:
  explicit RelayTest(std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>())
      : BridgeTest(std::move(clock)) {}

  void SetUp() override {
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    extension_ = std::make_unique<FakeExtension>(connect_live());
    ASSERT_TRUE(wait_until([&] { return connected(); }));
  }
  void TearDown() override {
    // Pumps end (and release their leases) while the extension still answers.
    for (auto& relay : relays_) core::watch_mark_stopped(relay.run_state);
    for (auto& relay : relays_) wait_end(relay);
  }

  RelayRuntime relay_runtime() {
    RelayRuntime r;
    r.extension = std::shared_ptr<ChromeExtensionState>(&state_, [](ChromeExtensionState*) {});
    r.chrome = chrome_;
    r.gate = gate_;
    r.clock = clock_;
    r.spawn = [this](boost::asio::awaitable<void> task) { return runtime_.spawn(std::move(task)); };
    r.refresh_bridge = [this] { return refreshed(refresh_error_); };
    r.emit = context().runtime.emit;
    return r;
  }
  static boost::asio::awaitable<std::expected<void, std::string>> refreshed(
      std::optional<std::string> error) {
    if (error) co_return std::unexpected(*error);
    co_return std::expected<void, std::string>{};
  }

  static std::string relay_path(const std::string& session = "s1") {
    return "/api/v1/harness/sessions/" + session + "/chrome/relay";
  }
  std::string relay_url(const std::string& session = "s1") {
    return server_.ws_base_url() + relay_path(session);
  }

  RelayConnectRequest request(const std::string& session = "s1") {
    RelayConnectRequest r;
    r.session_id = session;
    r.relay_url = relay_url(session);
    r.ticket = kTicket;
    r.origins = {"https://ehr.example"};
    return r;
  }
  RelayConnectRequest background_request(const std::string& session = "s1") {
    auto r = request(session);
    r.background = true;
    r.owner = Owner{"bot-1", "Scribe"};
    return r;
  }

  core::TaskHandle<std::expected<RelayAttachment, std::string>> connect_async(RelayConnectRequest r) {
    return runtime_.spawn(connect_extension_relay(relay_runtime(), std::move(r)));
  }
  std::expected<RelayAttachment, std::string> connect(RelayConnectRequest r) {
    auto task = connect_async(std::move(r));
    auto out = task.join_blocking(kWait);
    if (!out) return std::unexpected("task: " + out.error().message);
    if (*out) relays_.push_back(**out);
    return std::move(*out);
  }

  // The relay's end reason, waited for in real time.
  std::optional<RelayEndReason> wait_end(const RelayAttachment& relay) {
    wait_until([&] { return relay.end_reason.get() != core::StatusValue::unset; });
    return relay_end_reason_of(relay.end_reason.get());
  }

  // The service: a ticket, readiness, then the given steps.
  void serve_relay(std::vector<svc::WsStep> then, const std::string& session = "s1") {
    svc::WsScript script;
    script.steps = {svc::WsReceive{}, svc::WsSendText{R"({"quorval":"ready"})"}};
    script.steps.insert(script.steps.end(), then.begin(), then.end());
    server_.websocket(relay_path(session), std::move(script));
  }

  std::vector<core::JsonValue> activity() {
    std::vector<core::JsonValue> out;
    for (auto& [name, payload] : events())
      if (name == kActivityEvent) out.push_back(payload);
    return out;
  }

  bool relay_slot_empty() {
    return run([](ChromeExtensionState& s) -> boost::asio::awaitable<bool> {
      auto slot = co_await s.relay_connection.lock();
      co_return !slot->has_value();
    }(state_));
  }
  std::optional<RelayAttachment> lease_record() {
    return run([](ExtensionBridgeState& b) -> boost::asio::awaitable<std::optional<RelayAttachment>> {
      auto lease = co_await b.extension_lease.lock();
      co_return *lease;
    }(*state_.bridge));
  }

  svc::TestServer server_;
  std::shared_ptr<chrome::ChromeState> chrome_ = std::make_shared<chrome::ChromeState>();
  std::shared_ptr<chrome::ChromeTransportGate> gate_ = std::make_shared<chrome::ChromeTransportGate>();
  std::optional<std::string> refresh_error_;
  std::unique_ptr<FakeExtension> extension_;
  std::vector<RelayAttachment> relays_;
};

}  // namespace quorval::chrome_extension::test
