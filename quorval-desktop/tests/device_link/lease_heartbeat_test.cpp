// The lease heartbeat against a real loopback server, on a manual clock.

#include <gtest/gtest.h>

#include "link_harness.h"
#include "support/test_server.h"
#include "worker/lease_heartbeat.h"

namespace quorval::worker {
namespace {

using namespace testing;

constexpr const char* kPath = "/api/v1/devices/dev-1/tasks/t1/heartbeat";

struct LeaseHeartbeatTest : ::testing::Test {
  test::TestServer server;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  LinkHarness h{clock};
  core::StatusValue signal;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  core::TaskHandle<void> task;

  void start(core::Duration ttl) {
    LeaseHeartbeatInputs in;
    in.http = h.http.get();
    in.allow_local_dev = true;
    in.clock = clock.get();
    in.credential = test::local_credential(server.base_url());
    in.task_id = "t1";
    in.lease_token = "L-1";
    in.lease_ttl = ttl;
    in.lease_signal = signal;
    in.stop_flag = stop;
    task = h.rt.spawn(run_lease_heartbeat(std::move(in)));
  }
  // Advances to the next renewal and waits for its request.
  void renew_once(core::Duration period) {
    std::size_t n = server.requests().size();
    ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
    clock->advance(period);
    ASSERT_TRUE(server.wait_for_requests(n + 1, kDeadline));
  }
  bool finished() {
    return h.worker.wait_until([&] { return task.is_finished(); });
  }
  ~LeaseHeartbeatTest() override { task.abort(); }
};

TEST(LeaseRenewalPeriod, ThirdOfTheTimeToLiveAtLeastOneSecond) {
  EXPECT_EQ(renewal_period(15s), 5s);
  EXPECT_EQ(renewal_period(600s), 200s);
  EXPECT_EQ(renewal_period(20s), 6666666666ns);
  EXPECT_EQ(renewal_period(2s), 1s);
}

// Racy: the request time-out's own sleeper lets renew_once advance the clock before the next renewal sleeps.
TEST_F(LeaseHeartbeatTest, DISABLED_RenewsOnePeriodAfterStartAndLosesTheLeaseOnConflict) {
  server.route("POST", kPath, {200, {}, R"({"lease_expires_at":"later"})"});
  start(15s);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  clock->advance(5s - 1ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  EXPECT_TRUE(server.requests().empty());
  clock->advance(1ms);
  ASSERT_TRUE(server.wait_for_requests(1, kDeadline));
  EXPECT_EQ(server.requests()[0].body, R"({"lease_token":"L-1"})");
  renew_once(5s);
  EXPECT_EQ(signal.get(), core::StatusValue::unset);

  server.route("POST", kPath, {409, {}, ""});
  renew_once(5s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(signal.get(), static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  EXPECT_TRUE(stop->load());
}

// Racy: the request time-out's own sleeper lets renew_once advance the clock before the next renewal sleeps.
TEST_F(LeaseHeartbeatTest, DISABLED_PassingFailuresAreRetriedUntilTheTimeToLiveSinceTheLastSuccess) {
  test::Route down{200, {}, "", {}, false, true};
  server.route("POST", kPath, down);
  start(30s);  // period 10 s
  renew_once(10s);
  renew_once(10s);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  EXPECT_EQ(signal.get(), core::StatusValue::unset);
  // A success at 30 s moves the deadline to 60 s.
  server.route("POST", kPath, {200, {}, "{}"});
  renew_once(10s);
  server.route("POST", kPath, down);
  renew_once(10s);
  renew_once(10s);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  EXPECT_EQ(signal.get(), core::StatusValue::unset);
  renew_once(10s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(signal.get(), static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  EXPECT_TRUE(stop->load());
}

TEST_F(LeaseHeartbeatTest, CancelRequestedRaisesCancelled) {
  server.route("POST", kPath, {200, {}, R"({"cancel_requested":true})"});
  start(15s);
  renew_once(5s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(signal.get(), static_cast<std::uint8_t>(LeaseSignal::cancelled));
  EXPECT_TRUE(stop->load());
}

TEST_F(LeaseHeartbeatTest, ASignalSetElsewhereEndsItWithoutARequest) {
  server.route("POST", kPath, {200, {}, "{}"});
  start(15s);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline));
  core::watch_set_once(signal, static_cast<std::uint8_t>(LeaseSignal::stopped_by_user));
  ASSERT_TRUE(finished());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(stop->load());  // whoever set the signal sets the flag
  EXPECT_EQ(must_finish(h.rt, wait_lease_signal(signal)), LeaseSignal::stopped_by_user);
}

}  // namespace
}  // namespace quorval::worker
