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
  // The requests' own time-out runs on real time: the manual clock's only sleeper is then the
  // heartbeat's wait for its next renewal, and a count of one tells that the previous renewal's
  // answer was handled. (On the manual clock the time-out would be a second sleeper of its own.)
  core::SystemClock real_time;
  std::shared_ptr<NetDeviceHttpClient> http =
      make_device_http_client(h.rt.executor(), real_time, true).value();
  core::StatusValue signal;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  core::TaskHandle<void> task;

  void start(core::Duration ttl) {
    LeaseHeartbeatInputs in;
    in.http = http.get();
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
  // Waits until the heartbeat sleeps towards its next renewal.
  void wait_renewal_sleep() { ASSERT_TRUE(clock->wait_for_sleepers(1, kDeadline)); }
  // Advances to the next renewal and waits for its request.
  void renew_once(core::Duration period) {
    std::size_t n = server.requests().size();
    wait_renewal_sleep();
    clock->advance(period);
    ASSERT_TRUE(server.wait_for_requests(n + 1, kDeadline));
  }
  bool finished() {
    return h.worker.wait_until([&] { return task.is_finished(); });
  }
  // The heartbeat uses `http` and `real_time`, which go before the runtime does.
  ~LeaseHeartbeatTest() override {
    task.abort();
    if (task.valid()) (void)task.join_blocking(kDeadline);
  }
};

TEST(LeaseRenewalPeriod, ThirdOfTheTimeToLiveAtLeastOneSecond) {
  EXPECT_EQ(renewal_period(15s), 5s);
  EXPECT_EQ(renewal_period(600s), 200s);
  EXPECT_EQ(renewal_period(20s), 6666666666ns);
  EXPECT_EQ(renewal_period(2s), 1s);
}

TEST_F(LeaseHeartbeatTest, RenewsOnePeriodAfterStartAndLosesTheLeaseOnConflict) {
  server.route("POST", kPath, {200, {}, R"({"lease_expires_at":"later"})"});
  start(15s);
  wait_renewal_sleep();
  clock->advance(5s - 1ms);
  // Still asleep (an advance wakes what it reaches before it returns): nothing was sent.
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_TRUE(server.requests().empty());
  clock->advance(1ms);
  ASSERT_TRUE(server.wait_for_requests(1, kDeadline));
  EXPECT_EQ(server.requests()[0].body, R"({"lease_token":"L-1"})");
  EXPECT_EQ(server.requests()[0].target, kPath);
  renew_once(5s);
  wait_renewal_sleep();
  EXPECT_EQ(signal.get(), core::StatusValue::unset);
  EXPECT_FALSE(stop->load());

  // A conflict ends the lease at once, long before the time to live ran out.
  server.route("POST", kPath, {409, {}, ""});
  renew_once(5s);
  ASSERT_TRUE(finished());
  EXPECT_EQ(signal.get(), static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(LeaseHeartbeatTest, PassingFailuresAreRetriedAndTheLeaseEndsAtItsDeadlineWithoutARequest) {
  test::Route down{200, {}, "", {}, false, true};
  server.route("POST", kPath, down);
  start(30s);       // period 10 s, deadline 30 s
  renew_once(10s);  // fails at 10 s
  wait_renewal_sleep();
  EXPECT_EQ(signal.get(), core::StatusValue::unset);
  // A success sent at 20 s moves the deadline to 50 s.
  server.route("POST", kPath, {200, {}, "{}"});
  renew_once(10s);
  server.route("POST", kPath, down);
  renew_once(10s);  // 30 s
  renew_once(10s);  // 40 s
  wait_renewal_sleep();
  clock->advance(10s - 1ms);
  EXPECT_EQ(signal.get(), core::StatusValue::unset);
  EXPECT_FALSE(stop->load());
  // 50 s: the lease ends at its deadline, with no request that could only come too late.
  clock->advance(1ms);
  ASSERT_TRUE(finished());
  EXPECT_EQ(signal.get(), static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(server.requests().size(), 4u);
}

// The lease is counted from the renewal's send, not from its answer: an answer that took 4 s gives
// a deadline 15 s after the send, and the task stops there.
TEST_F(LeaseHeartbeatTest, ALateAnswerDoesNotMoveTheDeadlinePastTheService) {
  test::Route slow{200, {}, "{}", {}, true};
  server.route("POST", kPath, slow);
  start(15s);  // period 5 s
  wait_renewal_sleep();
  clock->advance(5s);
  ASSERT_TRUE(server.wait_for_requests(1, kDeadline));
  clock->advance(4s);  // the answer is out while the clock moves on
  server.release_held();
  test::Route down{200, {}, "", {}, false, true};
  server.route("POST", kPath, down);
  renew_once(5s);  // fails at 14 s
  renew_once(5s);  // fails at 19 s
  wait_renewal_sleep();
  clock->advance(1s - 1ms);
  EXPECT_EQ(signal.get(), core::StatusValue::unset);
  clock->advance(1ms);  // 20 s: 15 s after the send at 5 s
  ASSERT_TRUE(finished());
  EXPECT_EQ(signal.get(), static_cast<std::uint8_t>(LeaseSignal::lease_lost));
  EXPECT_EQ(server.requests().size(), 3u);
}

// A 401, 403 or 404 refuses the device, not the lease: the task stops as signed out, never as a
// lost lease (which would drop its report and let it run again).
TEST_F(LeaseHeartbeatTest, ARefusedDeviceStopsTheTaskAsSignedOut) {
  for (unsigned status : {401u, 403u, 404u}) {
    SCOPED_TRACE(status);
    server.route("POST", kPath, {status, {}, ""});
    signal = core::StatusValue();
    stop->store(false);
    start(15s);
    renew_once(5s);
    ASSERT_TRUE(finished());
    EXPECT_EQ(signal.get(), static_cast<std::uint8_t>(LeaseSignal::signed_out));
    EXPECT_TRUE(stop->load());
  }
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
