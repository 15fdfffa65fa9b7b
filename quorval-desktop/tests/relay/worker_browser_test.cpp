// What the device worker asks of the browser side, through the program's own worker host on the real
// bridge with a stand-in extension: the probe of the extension and the emergency stop, which stops
// the relay that holds the extension (5 s at most) and then the desktop operator.

#include <gtest/gtest.h>

#include "chrome_extension/browser_tasks.h"
#include "chrome_extension/teach_recording.h"
#include "core/credential_store_memory.h"
#include "desktop_worker_host.h"
#include "operator/journal_recovery_state.h"
#include "operator/operator_state.h"
#include "relay/relay_fixture.h"
#include "shell/headless/headless_app.h"
#include "worker/worker_status.h"

namespace quorval::chrome_extension::test {
namespace {

// The worker host of the program on a headless application holding the fixture's bridge state; the
// native helper answers that it can do nothing, so only the browser flags vary.
class WorkerBrowserTest : public RelayTest {
 protected:
  explicit WorkerBrowserTest(std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>())
      : RelayTest(std::move(clock)) {}

  void SetUp() override {
    RelayTest::SetUp();
    shell::AppBuilder b;
    b.manage(std::shared_ptr<ChromeExtensionState>(&state_, [](ChromeExtensionState*) {}));
    b.manage(operator_state_);
    b.manage(std::make_shared<operator_::JournalRecoveryState>());
    shell::headless::HeadlessOptions o;
    o.paths = shell::AppPaths{home_.path() / "app-data", home_.path() / "config", home_.path() / "run"};
    o.runtime.worker_threads = 1;
    o.runtime.blocking_threads = 1;
    shell::AppConfig config{"Quorval Kiv", "app.quorval.test", "26.1.0", {}};
    auto built = shell::headless::HeadlessShell(o).build(std::move(b), config, {});
    ASSERT_TRUE(built);
    app_ = std::dynamic_pointer_cast<shell::headless::HeadlessApp>(*built);
    DesktopHostParts parts;
    parts.clock = clock_;
    parts.keystore = std::make_shared<core::MemoryCredentialStore>();
    parts.helper_capabilities = []() -> std::expected<core::JsonValue, std::string> {
      return std::unexpected(std::string("Native operation failed"));
    };
    host_ = std::make_shared<DesktopWorkerHost>(app_, home_.path() / "app-data", parts);
  }

  worker::ProbeResult probe() { return run(host_->probe_extension()); }

  void hold_recording() {
    run([](ChromeExtensionState& s) -> boost::asio::awaitable<void> {
      auto slot = co_await s.recording.lock();
      *slot = new_recording("rec-0123456789", "gen-1", kMaxRecordingMs, core::MonoTime{});
    }(state_));
  }

  std::shared_ptr<operator_::OperatorState> operator_state_ = std::make_shared<operator_::OperatorState>();
  std::shared_ptr<shell::headless::HeadlessApp> app_;
  std::shared_ptr<DesktopWorkerHost> host_;
};

enum class Arrangement { hello_with_background, hello_without_background, recording_held, no_extension };

struct ProbeCase {
  std::string name;
  Arrangement arrangement;
  bool found;
  bool connected;
  bool recording;
  std::string word;  // what the worker's status says of the extension
};

class ExtensionProbe : public WorkerBrowserTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ExtensionProbe, ReportsWhatTheLiveBridgeConnectionAnswers) {
  const auto& c = GetParam();
  switch (c.arrangement) {
    case Arrangement::hello_with_background:
      break;
    case Arrangement::hello_without_background:
      extension_->set_handler([](const core::JsonValue& command) -> std::optional<core::JsonValue> {
        if (method_of(command) != "bridge.hello") return default_reply(command);
        auto result = core::JsonValue::object();
        result.set("protocol", 1);
        result.set("lease_modes", core::JsonValue::array({"foreground"}));
        return reply_to(command, std::move(result));
      });
      break;
    case Arrangement::recording_held:
      hold_recording();
      break;
    case Arrangement::no_extension:
      extension_->disconnect();
      ASSERT_TRUE(wait_until([&] { return !connected(); }));
      break;
  }
  auto first = probe();
  EXPECT_EQ(first.extension_found, c.found);
  EXPECT_EQ(first.extension_connected, c.connected);
  EXPECT_EQ(first.extension_recording, c.recording);
  EXPECT_EQ(worker::extension_word(first), c.word);
  // The hello is asked once per connection; the next probe answers from what it learnt.
  const auto hellos = extension_->commands("bridge.hello").size();
  EXPECT_EQ(hellos, c.found ? 1u : 0u);
  EXPECT_EQ(probe(), first);
  EXPECT_EQ(extension_->commands("bridge.hello").size(), hellos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionProbe,
    ::testing::Values(
        ProbeCase{"Connected", Arrangement::hello_with_background, true, true, false, "connected"},
        ProbeCase{"Unsupported", Arrangement::hello_without_background, true, false, false, "unsupported"},
        ProbeCase{"Recording", Arrangement::recording_held, true, true, true, "recording"},
        ProbeCase{"NoExtension", Arrangement::no_extension, false, false, false, "needs_chrome"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(WorkerBrowserTest, EmergencyStopEndsTheLiveRelayThenStopsTheOperator) {
  serve_relay({svc::WsSilence{}});
  auto relay = connect(background_request());
  ASSERT_TRUE(relay) << relay.error();
  const auto epoch = operator_state_->input().epoch();
  const auto started = std::chrono::steady_clock::now();
  run(host_->stop_browser_work());
  // The relay had ended by the time the operator was stopped, well inside the 5 s.
  EXPECT_EQ(relay_end_reason_of(relay->end_reason.get()), RelayEndReason::aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kEmergencyRelayWait);
  EXPECT_EQ(extension_->wait_for("lease.release").size(), 1u);
  EXPECT_TRUE(operator_state_->input().paused());
  EXPECT_EQ(operator_state_->input().epoch(), epoch + 1);
}

// Time moves only when the test moves it, once the stop waits for exactly that moment: the bridge's
// deadlines cannot pass on a slow machine, and the wait is shown to be the full 5 s.
class WorkerBrowserManualTimeTest : public WorkerBrowserTest {
 protected:
  WorkerBrowserManualTimeTest() : WorkerBrowserTest(std::make_shared<core::ManualClock>()) {}
};

TEST_F(WorkerBrowserManualTimeTest, EmergencyStopGivesARelayThatDoesNotEnd5sAndStopsTheOperatorAnyway) {
  // A lease whose relay never publishes its end.
  auto stuck = prepare_relay_connection("s-stuck", true);
  run([](ExtensionBridgeState& b, RelayAttachment r) -> boost::asio::awaitable<void> {
    auto lease = co_await b.extension_lease.lock();
    *lease = std::move(r);
  }(*state_.bridge, stuck));
  auto& manual = static_cast<core::ManualClock&>(*clock_);
  const auto started = manual.now();
  auto stopping = runtime_.spawn(host_->stop_browser_work());
  ASSERT_TRUE(manual.wait_for_deadline(started + kEmergencyRelayWait, kWait));
  EXPECT_FALSE(stopping.is_finished());
  manual.advance(kEmergencyRelayWait);
  ASSERT_TRUE(stopping.join_blocking(kWait));
  EXPECT_EQ(stuck.run_state.get(), 2);  // asked to stop
  EXPECT_TRUE(operator_state_->input().paused());
  run([](ExtensionBridgeState& b) -> boost::asio::awaitable<void> {
    auto lease = co_await b.extension_lease.lock();
    lease->reset();
  }(*state_.bridge));
}

}  // namespace
}  // namespace quorval::chrome_extension::test
