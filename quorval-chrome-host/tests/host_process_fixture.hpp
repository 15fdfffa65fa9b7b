// The real host as a child process, between a stand-in bridge on 127.0.0.1 and the test acting as Chrome:
// the fixture the suites of every platform share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <quorval/bridge_frame.hpp>
#include <thread>

#include "error.hpp"
#include "fake_extension/peer.hpp"
#include "frame_io.hpp"
#include "host.hpp"
#include "nesting_cases.hpp"
#include "startup_cases.hpp"

namespace quorval::chrome_host {
namespace {

namespace fx = fake_extension;
using namespace std::chrono_literals;
using startup_cases::kCaller;
using startup_cases::kId;
using startup_cases::kToken;

constexpr auto kWait = 10s;

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_home_ = fx::make_test_folder();
    ASSERT_FALSE(data_home_.empty());
    auto bridge = fx::StandInBridge::listen();
    ASSERT_TRUE(bridge);
    bridge_.emplace(std::move(*bridge));
  }
  void TearDown() override { std::filesystem::remove_all(data_home_); }

  void write_file(const std::string& contents) {
    ASSERT_TRUE(fx::write_connection_file(data_home_, contents));
  }
  void publish_bridge(const std::string& token = kToken) {
    write_file(fx::connection_file_json(bridge_->address(), kId, token));
  }

  std::vector<std::string> default_env() const {
    auto env = fx::sanitizer_environment();
    env.push_back(fx::data_home_variable() + "=" + data_home_.string());
    return env;
  }

  fx::HostProcess start(std::optional<std::string> caller = kCaller,
                        std::optional<std::vector<std::string>> env = {}) {
    fx::HostProcess::Options options{QUORVAL_CHROME_HOST_BIN, {}, env ? *env : default_env()};
    if (caller) options.args.push_back(*caller);
    auto process = fx::HostProcess::start(options);
    EXPECT_TRUE(process);
    return std::move(*process);
  }

  // The host connected, said hello and got the ready reply; Chrome has received that reply.
  fx::FramedStream connect_host(fx::HostProcess& host) {
    std::string hello;
    auto conn = bridge_->accept_host(kId, kToken, fx::deadline_in(kWait), &hello);
    EXPECT_TRUE(conn) << fx::describe(conn.error()) << " hello=" << hello;
    auto ready = host.out().read_frame(fx::deadline_in(kWait));
    EXPECT_EQ(ready.value_or("<none>"), fx::kBridgeReady);
    return conn ? std::move(*conn) : fx::FramedStream();
  }

  static void expect_exit(fx::HostProcess& host, int code) {
    auto status = host.wait(fx::deadline_in(kWait));
    ASSERT_TRUE(status) << fx::describe(status.error());
    EXPECT_EQ(*status, (fx::ExitStatus{true, code, 0}));
  }
  static void expect_stderr(fx::HostProcess& host, std::string_view text) {
    EXPECT_EQ(host.err().read_to_end(fx::deadline_in(kWait)).value_or("<timeout>"), text);
  }

  std::filesystem::path data_home_;
  std::optional<fx::StandInBridge> bridge_;
};

}  // namespace
}  // namespace quorval::chrome_host
