#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/logging_capture.h"
#include "extension_app.h"
#include "extension_fixture.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;
using chrome_extension::DiscoveryResult;
using chrome_extension::ExtensionCandidate;
using Strings = std::vector<std::string>;

ExtensionCandidate candidate(const char* id, const char* profile = "Default") {
  return {id, profile, "options.html", chrome_extension::ChromeBrowser::chrome};
}

// A scan whose answer the test changes between refreshes.
struct ScriptedScan {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::expected<DiscoveryResult, std::string>> next =
      std::make_shared<std::expected<DiscoveryResult, std::string>>();
  void set(std::expected<DiscoveryResult, std::string> r) {
    std::lock_guard lock(*mutex);
    *next = std::move(r);
  }
  chrome_extension::DiscoveryScan fn() const {
    return [m = mutex, n = next] {
      std::lock_guard lock(*m);
      return *n;
    };
  }
};

TEST(BridgeRefresh, OneCandidateStartsTheBridgeForItAndNoneOrTwoTearItDown) {
  ScriptedScan scan;
  ExtensionApp app(scan.fn());
  scan.set(DiscoveryResult{{candidate(kIdA)}, 0, 0});
  auto r = app.refresh();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(app.bridge().take_calls(), Strings{std::string("start ") + kIdA});
  EXPECT_FALSE(app.bridge().accepting());  // the id was not served yet when the flag was set
  // The next pass finds it served: the flag goes on, the start is asked again and changes nothing.
  app.clock().advance(5s);
  ASSERT_TRUE(app.refresh());
  EXPECT_TRUE(app.bridge().accepting());
  EXPECT_EQ(app.bridge().take_calls(), Strings{std::string("start ") + kIdA});

  for (const auto& found : {DiscoveryResult{}, DiscoveryResult{{candidate(kIdA), candidate(kIdB)}, 0, 0}}) {
    app.bridge().serve(kIdA, false);
    scan.set(found);
    app.clock().advance(5s);
    ASSERT_TRUE(app.refresh());
    EXPECT_EQ(app.bridge().take_calls(), Strings{"stop"}) << found.candidates.size();
    EXPECT_FALSE(app.bridge().accepting());
  }
}

TEST(BridgeRefresh, ALiveConnectionStaysWhenASecondCopyOfItsExtensionAppears) {
  ScriptedScan scan;
  ExtensionApp app(scan.fn());
  app.bridge().serve(kIdA, true);
  app.bridge().set_accepting(true);
  scan.set(DiscoveryResult{{candidate(kIdA), candidate(kIdA, "Profile 1")}, 0, 0});
  ASSERT_TRUE(app.refresh());
  EXPECT_TRUE(app.bridge().take_calls().empty());
  EXPECT_TRUE(app.bridge().live());
  EXPECT_FALSE(app.bridge().accepting());  // a reconnect would be refused
  // The served extension gone and two others found: torn down, connection ended.
  scan.set(DiscoveryResult{{candidate(kIdB), candidate(kIdB, "Profile 1")}, 0, 0});
  app.clock().advance(5s);
  ASSERT_TRUE(app.refresh());
  EXPECT_EQ(app.bridge().take_calls(), Strings{"stop"});
  EXPECT_FALSE(app.bridge().live());
}

// Two profiles with the extension: said once while it lasts, and the teardown it causes is one line.
TEST(BridgeRefresh, AmbiguityIsLoggedOnceAndItsTeardownOnce) {
  core::LogCapture capture("quorval_desktop_lib::chrome_extension");
  ScriptedScan scan;
  ExtensionApp app(scan.fn());
  app.bridge().serve(kIdA, true);
  scan.set(DiscoveryResult{{candidate(kIdA), candidate(kIdA, "Profile 1")}, 0, 0});
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : capture.lines())
      if (line.message.find(text) != std::string::npos && line.level == spdlog::level::info) ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(app.refresh());
    app.clock().advance(5s);
  }
  EXPECT_EQ(count("found in 2 Chrome profiles"), 1u);
  EXPECT_EQ(count("bridge stopped"), 0u);  // the live connection stays
  app.bridge().serve(kIdA, false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(app.refresh());
    app.clock().advance(5s);
  }
  EXPECT_EQ(count("found in 2 Chrome profiles"), 1u);
  EXPECT_EQ(count("bridge stopped"), 1u);
  // Gone and back: said again.
  scan.set(DiscoveryResult{{candidate(kIdA)}, 0, 0});
  ASSERT_TRUE(app.refresh());
  app.clock().advance(5s);
  scan.set(DiscoveryResult{{candidate(kIdA), candidate(kIdA, "Profile 1")}, 0, 0});
  ASSERT_TRUE(app.refresh());
  EXPECT_EQ(count("found in 2 Chrome profiles"), 2u);
}

TEST(BridgeRefresh, ARelaySessionOrRecordingKeepsTheBridgeButTheFlagIsStillSet) {
  for (bool relay : {true, false}) {
    ScriptedScan scan;
    ExtensionApp app(scan.fn());
    app.bridge().serve(kIdA, true);
    app.bridge().set_accepting(true);
    if (relay) {
      app.bridge().set_relay_running(true);
    } else {
      app.bridge().set_recording(true);
    }
    scan.set(DiscoveryResult{});
    ASSERT_TRUE(app.refresh());
    EXPECT_TRUE(app.bridge().take_calls().empty()) << relay;
    EXPECT_TRUE(app.bridge().live()) << relay;
    EXPECT_FALSE(app.bridge().accepting()) << relay;
  }
}

TEST(BridgeRefresh, AResultYoungerThanFiveSecondsIsReusedUnlessForced) {
  ScriptedScan scan;
  ExtensionApp app(scan.fn());
  scan.set(DiscoveryResult{{candidate(kIdA)}, 0, 0});
  ASSERT_TRUE(app.refresh());
  app.clock().advance(4900ms);
  ASSERT_TRUE(app.refresh());
  EXPECT_EQ(app.scans(), 1);
  ASSERT_TRUE(app.refresh(true));
  EXPECT_EQ(app.scans(), 2);
  app.clock().advance(4999ms);
  ASSERT_TRUE(app.refresh());
  EXPECT_EQ(app.scans(), 2);
  app.clock().advance(1ms);  // 5.0 s after the forced scan
  ASSERT_TRUE(app.refresh());
  EXPECT_EQ(app.scans(), 3);
}

TEST(BridgeRefresh, AFailedScanReturnsItsSentenceAndLeavesCacheAndBridgeAlone) {
  ScriptedScan scan;
  ExtensionApp app(scan.fn());
  scan.set(DiscoveryResult{{candidate(kIdA)}, 0, 0});
  ASSERT_TRUE(app.refresh());
  app.bridge().take_calls();
  scan.set(std::unexpected(std::string("Profile unavailable")));
  app.clock().advance(6s);
  auto r = app.refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Profile unavailable");
  EXPECT_TRUE(app.bridge().take_calls().empty());
  auto cached = app.handle()->runtime().block_on(
      [](chrome_extension::ExtensionDiscoveryState& d)
          -> boost::asio::awaitable<std::optional<DiscoveryResult>> {
        auto cache = co_await d.discovery_cache.lock();
        if (!*cache) co_return std::nullopt;
        co_return (*cache)->result;
      }(app.discovery()),
      10s);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, (DiscoveryResult{{candidate(kIdA)}, 0, 0}));
}

TEST(BridgeRefresh, AScanThatDoesNotCompleteIsReportedAsInterrupted) {
  ExtensionApp app(
      []() -> std::expected<DiscoveryResult, std::string> { throw std::runtime_error("disk gone"); });
  auto r = app.refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Extension discovery was interrupted");
}

// A home folder that never answers: the refresh gives up at its deadline instead of holding the
// refresh lock for ever, and the hung scan is waited for again rather than joined by a second one.
TEST(BridgeRefresh, AScanThatHangsEndsAtItsDeadlineAndIsNotStartedTwice) {
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto open = std::make_shared<bool>(false);
  ExtensionApp app([gate, open]() -> std::expected<DiscoveryResult, std::string> {
    std::unique_lock lock(gate->first);
    gate->second.wait(lock, [&] { return *open; });
    return DiscoveryResult{{candidate(kIdA)}, 0, 0};
  });
  const std::string too_slow =
      "Looking for the Quorval extension took too long: a folder of this computer did not answer. Try again.";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refreshing = std::async(std::launch::async, [&] { return app.refresh(true); });
    ASSERT_TRUE(app.clock().wait_for_sleepers(1, 10s));
    // The deadline's clock is waited on before the pool has begun the scan: the first attempt's
    // scan is seen under way before its deadline passes, the second finds it still hung.
    ASSERT_TRUE(eventually([&] { return app.scans() == 1; }));
    app.clock().advance(10s);
    ASSERT_EQ(refreshing.wait_for(10s), std::future_status::ready);
    auto r = refreshing.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_slow);
  }
  EXPECT_EQ(app.scans(), 1);
  {
    std::lock_guard lock(gate->first);
    *open = true;
  }
  gate->second.notify_all();
  auto r = app.refresh(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->candidates.size(), 1u);
  EXPECT_EQ(app.scans(), 1);
}

TEST(BridgeRefresh, TheBridgeStartsSentencePassesThroughAndTheNewResultIsCached) {
  ScriptedScan scan;
  ExtensionApp app(scan.fn());
  scan.set(DiscoveryResult{{candidate(kIdA)}, 0, 0});
  app.bridge().fail_start("Chrome native-host registration failed");
  auto r = app.refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Chrome native-host registration failed");
  app.bridge().fail_start(std::nullopt);
  ASSERT_TRUE(app.refresh());
  EXPECT_EQ(app.scans(), 1);
}

TEST(BridgeRefresh, CallersAtTheSameMomentShareOneScan) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  ExtensionApp app([&]() -> std::expected<DiscoveryResult, std::string> {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return release; });
    return DiscoveryResult{{candidate(kIdA)}, 0, 0};
  });
  auto& rt = app.handle()->runtime();
  auto first = rt.spawn(chrome_extension::refresh_extension_bridge(app.handle(), app.discovery(), false));
  ASSERT_TRUE(eventually([&] { return app.scans() == 1; }));
  auto second = rt.spawn(chrome_extension::refresh_extension_bridge(app.handle(), app.discovery(), false));
  // The second caller is queued on the refresh lock while the first one's scan is still held.
  ASSERT_TRUE(eventually([&] { return app.discovery().refresh_lock.waiting() == 1; }));
  EXPECT_EQ(app.scans(), 1);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto a = first.join_blocking(10s);
  auto b = second.join_blocking(10s);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(app.scans(), 1);
  EXPECT_EQ(**a, **b);
}

TEST(DiscoveryLoop, RefreshesAtOnceThenEveryTenSecondsAndOutlivesFailures) {
  ScriptedScan scan;
  scan.set(std::unexpected(std::string("Profile unavailable")));
  core::LogCapture log("quorval_desktop_lib::chrome_extension");
  ExtensionApp app(scan.fn());
  app.handle()->runtime().spawn(chrome_extension::run_extension_discovery(app.handle()));
  ASSERT_TRUE(eventually([&] { return app.scans() == 1; }));
  // Time moves only here: the loop waits for exactly ten seconds after each scan, and a scan that
  // came early would leave its next wait at another moment. The loop waits once its refresh is over
  // (the refresh lock is free, and the scan's own deadline on the same clock ended with it) and a
  // wait until that moment is pending.
  auto loop_waits_until = [&](core::MonoTime at) {
    return eventually([&] {
      return app.discovery().refresh_lock.try_lock().has_value() && app.clock().wait_for_deadline(at, 0ms);
    });
  };
  const auto first = app.clock().now();
  ASSERT_TRUE(loop_waits_until(first + 10s));
  app.clock().advance(10s);
  ASSERT_TRUE(eventually([&] { return app.scans() == 2; }));
  ASSERT_TRUE(loop_waits_until(first + 20s));
  EXPECT_EQ(app.scans(), 2);
  scan.set(DiscoveryResult{{candidate(kIdA)}, 0, 0});
  app.clock().advance(10s);
  ASSERT_TRUE(eventually([&] { return app.bridge().take_calls() == Strings{std::string("start ") + kIdA}; }));
  // The failures were written at level debug, below the configured Info.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quorval::testing
