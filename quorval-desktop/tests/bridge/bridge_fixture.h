#pragma once

// A running bridge on a real runtime, with a scriptable host platform in a private folder, and raw
// loopback peers that speak the bridge framing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "chrome_extension/bridge_round_trip.h"
#include "chrome_extension/bridge_start.h"
#include "chrome_extension/chrome_extension_state.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/runtime.h"
#include "fake_extension/peer.hpp"
#include "support/temp_dir.h"

namespace quorval::chrome_extension::test {

namespace fx = fake_extension;
using namespace std::chrono_literals;

inline const std::string kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
inline const std::string kOtherExtensionId = "ponmlkjihgfedcbaponmlkjihgfedcba";
inline constexpr auto kWait = 10s;

// The program beside the real host in the build's bin folder; registration answers as scripted.
class FakeHostPlatform : public NativeHostPlatform {
 public:
  explicit FakeHostPlatform(std::filesystem::path home)
      : home_(std::move(home)), env_([this](std::string_view name) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          if (std::string_view(name) == "XDG_DATA_HOME" && data_home_) return data_home_->string();
          if (std::string_view(name) == "HOME" && home_set_) return home_.string();
          return std::nullopt;
        }) {
    data_home_ = home_ / "data";
  }

  std::optional<std::filesystem::path> running_program() override {
    std::lock_guard lock(mutex_);
    return program_;
  }
  std::optional<std::filesystem::path> resource_dir() override {
    std::lock_guard lock(mutex_);
    return resources_;
  }
  const EnvLookup& environment() override { return env_; }
  RegistrationOutcome register_native_host(const core::JsonValue& manifest) override {
    std::lock_guard lock(mutex_);
    registrations_.push_back(manifest);
    return registration_;
  }

  void set_program(std::optional<std::filesystem::path> p) {
    std::lock_guard lock(mutex_);
    program_ = std::move(p);
  }
  void set_resources(std::optional<std::filesystem::path> p) {
    std::lock_guard lock(mutex_);
    resources_ = std::move(p);
  }
  void set_registration(RegistrationOutcome r) {
    std::lock_guard lock(mutex_);
    registration_ = std::move(r);
  }
  void unset_profile() {
    std::lock_guard lock(mutex_);
    data_home_.reset();
    home_set_ = false;
  }
  std::size_t registrations() {
    std::lock_guard lock(mutex_);
    return registrations_.size();
  }
  std::filesystem::path data_home() const { return home_ / "data"; }
  std::filesystem::path bridge_folder() const { return data_home() / "Quorval" / "PlavexBridge"; }

 private:
  std::mutex mutex_;
  std::filesystem::path home_;
  std::optional<std::filesystem::path> data_home_;  // guarded by mutex_
  bool home_set_ = true;                            // guarded by mutex_
  std::optional<std::filesystem::path> program_ =
      std::filesystem::path(QUORVAL_BIN_DIR) / "quorval-desktop";  // guarded by mutex_
  std::optional<std::filesystem::path> resources_;                 // guarded by mutex_
  RegistrationOutcome registration_ = 0;                           // guarded by mutex_
  std::vector<core::JsonValue> registrations_;                     // guarded by mutex_
  EnvLookup env_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Published {
  std::uint16_t port = 0;
  std::string token;
  std::string extension_id;
};

inline fx::FramedStream connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return fx::FramedStream();
  }
  return fx::FramedStream(fd);
}

class BridgeTest : public ::testing::Test {
 protected:
  explicit BridgeTest(std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>(),
                      std::size_t worker_threads = 2)
      : clock_(std::move(clock)), runtime_(core::Runtime::Options{worker_threads, 2, clock_}) {
    platform_ = std::make_shared<FakeHostPlatform>(home_.path());
  }
  ~BridgeTest() override {
    // A live connection waits on its channels, which the shared state holds: it must be told to end
    // before the runtime goes, or its task and the state keep each other alive.
    (void)runtime_.block_on(tear_down_chrome_bridge(state_, *platform_), kWait);
    std::this_thread::sleep_for(50ms);
    runtime_.shutdown();
  }

  BridgeContext context() {
    BridgeContext c;
    c.platform = platform_;
    c.runtime.executor = runtime_.executor();
    c.runtime.clock = clock_;
    c.runtime.blocking = &runtime_.blocking();
    c.runtime.peer_owner = peer_owner_;
    c.runtime.emit = [this](std::string_view event, const core::JsonValue& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back({std::string(event), payload});
    };
    return c;
  }

  std::expected<void, std::string> start(const std::string& id = kExtensionId) {
    auto r = runtime_.block_on(start_chrome_bridge(state_, context(), id), kWait);
    if (!r) return std::unexpected("start task: " + r.error().message);
    return *r;
  }
  void tear_down() { ASSERT_TRUE(runtime_.block_on(tear_down_chrome_bridge(state_, *platform_), kWait)); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = runtime_.block_on(std::move(task), kWait);
    if (!r) throw std::runtime_error("task: " + r.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::filesystem::path connection_path() const { return platform_->bridge_folder() / "connection.json"; }

  Published published() {
    Published out;
    auto value = core::parse_json(read_file(connection_path()));
    if (!value) return out;
    auto address = value->find("address")->as_string();
    out.port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    out.token = value->find("token")->as_string();
    out.extension_id = value->find("extension_id")->as_string();
    return out;
  }

  static std::string hello_for(const std::string& id, const std::string& token) {
    return fx::expected_hello(id, token);
  }

  // A peer that has passed the hello and read the ready reply.
  fx::FramedStream connect_live() {
    auto p = published();
    auto peer = connect_to(p.port);
    EXPECT_TRUE(peer.write_frame(hello_for(p.extension_id, p.token)));
    auto ready = peer.read_frame(fx::deadline_in(kWait));
    EXPECT_TRUE(ready) << (ready ? "" : fx::describe(ready.error()));
    if (ready) {
      EXPECT_EQ(*ready, fx::kBridgeReady);
    }
    return peer;
  }

  bool wait_until(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }
  bool connected() { return run(is_bridge_connected(*state_.bridge)); }

  // Starts a command whose reply is awaited on the runtime.
  core::TaskHandle<ExtensionReply> send(core::JsonValue command,
                                        core::Duration timeout = kExtensionCommandTimeout) {
    return runtime_.spawn(send_on(state_.bridge, std::move(command), clock_, timeout));
  }
  static boost::asio::awaitable<ExtensionReply> send_on(std::shared_ptr<ExtensionBridgeState> state,
                                                        core::JsonValue command,
                                                        std::shared_ptr<core::Clock> clock,
                                                        core::Duration timeout) {
    auto op = send_extension_command(*state, std::move(command), *clock, timeout);
    co_return co_await std::move(op);
  }
  static ExtensionReply result_of(core::TaskHandle<ExtensionReply>& task) {
    auto r = task.join_blocking(kWait);
    if (!r) return std::unexpected("task: " + r.error().message);
    return std::move(*r);
  }

  std::vector<std::pair<std::string, core::JsonValue>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  testing::TempDir home_{"qv-bridge"};
  std::shared_ptr<core::Clock> clock_;
  core::Runtime runtime_;
  std::shared_ptr<FakeHostPlatform> platform_;
  // Who the bridge is told holds each accepted socket; empty: the kernel's tables.
  std::function<std::optional<uid_t>(int fd)> peer_owner_;
  ChromeExtensionState state_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, core::JsonValue>> events_;  // guarded by events_mutex_
};

inline core::JsonValue parse(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
  return std::move(*v);
}

inline std::string compact(const core::JsonValue& v) {
  return core::write_json(v).value();
}

}  // namespace quorval::chrome_extension::test
