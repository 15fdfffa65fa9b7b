// The real native-messaging host as Chrome starts it, between the bridge and the test acting as the
// extension on the host's standard streams.
#include "bridge_fixture.h"
#include "core/credential_store_memory.h"
#include "worker/worker.h"
#include "worker/worker_fixtures.h"
#include "worker_setup.h"

namespace quorval::chrome_extension::test {
namespace {

class HostRelayTest : public BridgeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }

  fx::HostProcess start_host() {
    auto env = fx::sanitizer_environment();
    env.push_back("XDG_DATA_HOME=" + platform_->data_home().string());
    fx::HostProcess::Options options{std::filesystem::path(QUORVAL_BIN_DIR) / "quorval-chrome-host",
                                     {"chrome-extension://" + kExtensionId + "/"},
                                     env};
    auto host = fx::HostProcess::start(options);
    if (!host) throw std::runtime_error("cannot start the host");
    return std::move(*host);
  }
};

TEST_F(HostRelayTest, ExtensionBehindTheHostGoesLiveAndCarriesCommandsAndEvents) {
  std::atomic<int> stops{0};
  set_extension_stop_hook(*state_.bridge, [&] { stops.fetch_add(1); });
  auto host = start_host();
  auto ready = host.out().read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(ready) << fx::describe(ready.error());
  EXPECT_EQ(*ready, fx::kBridgeReady);
  ASSERT_TRUE(wait_until([&] { return connected(); }));

  auto reply = send(extension_command("bridge.hello"));
  auto command = host.out().read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(command);
  auto value = parse(*command);
  EXPECT_EQ(value.find("method")->as_string(), "bridge.hello");
  EXPECT_EQ(compact(*value.find("params")), "{}");
  const std::string id = value.find("id")->as_string();
  // The host forwards the extension's bytes as they are; the bridge reads them as JSON.
  ASSERT_TRUE(host.in().write_frame(
      R"({ "result" : {"protocol":1, "capabilities":["authorized_frames"]}, "id":")" + id + R"(" })"));
  auto got = result_of(reply);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(compact(*got),
            R"({"id":")" + id + R"(","result":{"capabilities":["authorized_frames"],"protocol":1}})");

  ASSERT_TRUE(host.in().write_frame(R"({"type":"quorval.bridge.event","event":"stop_all"})"));
  ASSERT_TRUE(wait_until([&] { return stops.load() == 1; }));

  // Chrome closing the pipe ends the host, and so the connection.
  host.in().close();
  auto status = host.wait(fx::deadline_in(kWait));
  ASSERT_TRUE(status);
  EXPECT_TRUE(wait_until([&] { return !connected(); }));
}

TEST_F(HostRelayTest, StopAllFromTheExtensionCancelsTheRunningDeviceTaskAndReportsIt) {
  // The worker as the start-up joins it to the bridge, with one device task running.
  auto recorder = std::make_shared<worker::test::RecordingHost>();
  worker::WorkerConfig config;
  config.app_version = "26.1.0";
  config.platform = "linux";
  config.settings_path = home_.path() / "device-worker.json";
  config.credential_store =
      std::make_shared<worker::KeystoreCredentialStore>(std::make_shared<core::MemoryCredentialStore>());
  config.clock = clock_;
  config.executor = runtime_.executor();
  auto device = worker::Worker::new_worker(recorder, std::move(config));
  join_extension_stop(state_, *device);
  auto task = std::make_shared<worker::TaskControl>();
  device->lock_worker()->running.emplace(
      "t-1", worker::RunningEntry{"2026-12-15T08:00:00Z", std::nullopt, task, worker::TaskKind::operator_});

  auto host = start_host();
  auto ready = host.out().read_frame(fx::deadline_in(kWait));
  ASSERT_TRUE(ready) << fx::describe(ready.error());
  ASSERT_TRUE(host.in().write_frame(R"({"type":"quorval.bridge.event","event":"stop_all"})"));

  ASSERT_TRUE(wait_until([&] { return task->cancel_flag->load(); }));
  EXPECT_EQ(task->stop_state.get(), static_cast<std::uint8_t>(worker::LeaseSignal::stopped_by_user));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(recorder->mutex);
    return !recorder->events.empty();
  }));
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->events, (std::vector<worker::WorkerEvent>{worker::event::Stopped{"chrome"}}));
  }
  // The service is told of the stop and where it came from.
  std::vector<worker::client::Event> told;
  for (const auto& frame : device->take_client_frames())
    if (const auto* e = std::get_if<worker::client::Event>(&frame)) told.push_back(*e);
  EXPECT_EQ(told, (std::vector<worker::client::Event>{{"stop_all", "chrome"}}));
  EXPECT_TRUE(device->worker_status_snapshot().paused);
  host.in().close();
  ASSERT_TRUE(host.wait(fx::deadline_in(kWait)));
}

TEST_F(HostRelayTest, HostWithAStaleTokenIsRefused) {
  auto p = published();
  std::string stale = p.token;
  stale[0] = stale[0] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(write_bridge_file(
      connection_path(), bridge_connection_file("127.0.0.1:" + std::to_string(p.port), kExtensionId, stale)));
  auto host = start_host();
  // No ready reply reaches the extension: the host sees the connection close and ends.
  auto out = host.out().read_to_end(fx::deadline_in(kWait));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  auto status = host.wait(fx::deadline_in(kWait));
  ASSERT_TRUE(status);
  EXPECT_FALSE(connected());
}

}  // namespace
}  // namespace quorval::chrome_extension::test
