#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "operator/computer_use.h"
#include "operator/lifecycle.h"
#include "operator/operator_state.h"

namespace quorval::operator_ {
namespace {

constexpr const char* kBusy = "A native operation is already running. Wait for it to finish.";

TEST(NativeOperationGuard, SecondHolderIsRefusedAtOnceWithItsSentence) {
  OperatorState state;
  auto first = state.native_operation_guard();
  ASSERT_TRUE(first);
  // From another thread, as a concurrent command would: the answer comes at once, nothing waits.
  auto second = std::async(std::launch::async, [&] {
    auto g = state.native_operation_guard();
    return g ? std::string() : g.error();
  });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second.get(), kBusy);
  EXPECT_EQ(std::string(kBusy).size(), 61u);
}

TEST(NativeOperationGuard, IsFreeAgainOnceDroppedEvenOnAnotherThread) {
  OperatorState state;
  {
    auto g = state.native_operation_guard();
    ASSERT_TRUE(g);
    std::thread([held = std::move(*g)]() mutable {}).join();
  }
  EXPECT_TRUE(state.native_operation_guard());
  EXPECT_TRUE(state.native_operation_guard());
}

TEST(NativeOperationGuard, HolderThatFailedLeavesItRefused) {
  OperatorState state;
  try {
    auto g = state.native_operation_guard();
    ASSERT_TRUE(g);
    throw std::runtime_error("helper died half-way");
  } catch (const std::runtime_error&) {
  }
  auto again = state.native_operation_guard();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kBusy);
}

TEST(NativeOperationGuard, HolderThatGaveUpLeavesItRefused) {
  OperatorState state;
  {
    auto g = state.native_operation_guard();
    ASSERT_TRUE(g);
    g->poison();
  }
  EXPECT_EQ(state.native_operation_guard().error(), kBusy);
}

TEST(NativeOperationGuard, OnlyOneOfManyRacingCallersWins) {
  OperatorState state;
  constexpr int kCallers = 8;
  std::atomic<int> winners{0};
  std::atomic<int> tried{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto g = state.native_operation_guard();
      tried.fetch_add(1);
      if (!g) return;
      winners.fetch_add(1);
      // Hold until every caller has tried, so none can come after the release.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (tried.load() < kCallers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(tried.load(), kCallers);
  EXPECT_EQ(winners.load(), 1);
}

struct RequestCase {
  const char* operation;
  const char* error;
};
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.operation;
}
const RequestCase kRequests[] = {
    {"key", "General app control currently requires the macOS desktop build."},
    {"apps", "General app control currently requires the macOS desktop build."},
    {"type", "General app control currently requires the macOS desktop build."},
    {"click", "General app control currently requires the macOS desktop build."},
    {"scroll", "General app control currently requires the macOS desktop build."},
    {"app_state", "General app control currently requires the macOS desktop build."},
    {"set_value", "General app control currently requires the macOS desktop build."},
    {"app_action", "General app control currently requires the macOS desktop build."},
    {"screenshot", "General app control currently requires the macOS desktop build."},
    {"resolve_app", "General app control currently requires the macOS desktop build."},
    {"start_control", "General app control currently requires the macOS desktop build."},
    {"Click", "Unsupported computer operation"},
    {"drag", "Unsupported computer operation"},
    {"click ", "Unsupported computer operation"},
    {"", "Unsupported computer operation"},
};

class ComputerRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ComputerRequestTest, AnswersWithItsSentenceAndLeavesTheRegistry) {
  OperatorState state;
  auto session = state.computer_sessions().add("s1");
  auto reply = computer_request(state, "s1", "r1", GetParam().operation, core::JsonValue::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), GetParam().error);
  EXPECT_EQ(state.computer_sessions().find("s1"), session);
  EXPECT_EQ(session->stop_counter.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, ComputerRequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& p) {
                           std::string n;
                           for (char c : std::string(p.param.operation))
                             n += std::isalnum(static_cast<unsigned char>(c)) ? c : 'X';
                           return "Op" + n + std::to_string(p.index);
                         });

TEST(ComputerUse, ReleaseControlRemovesTheSessionAndAnswersTheSameSentence) {
  OperatorState state;
  auto session = state.computer_sessions().add("s1");
  state.computer_sessions().add("s2");
  auto reply = computer_request(state, "s1", "r", "release_control", nullptr);
  EXPECT_EQ(reply.error(), "General app control currently requires the macOS desktop build.");
  EXPECT_FALSE(state.computer_sessions().find("s1"));
  EXPECT_TRUE(state.computer_sessions().find("s2"));
  EXPECT_EQ(session.use_count(), 1) << "the registry released its record";
  // Unregistered: same answer.
  EXPECT_EQ(computer_request(state, "nobody", "r", "release_control", nullptr).error(),
            "General app control currently requires the macOS desktop build.");
}

TEST(ComputerUse, CancelAdvancesOnlyTheNamedSessionAndAnswersNull) {
  OperatorState state;
  auto s1 = state.computer_sessions().add("s1");
  auto s2 = state.computer_sessions().add("s2");
  EXPECT_TRUE(computer_cancel(state, "s1").is_null());
  EXPECT_TRUE(computer_cancel(state, "unknown").is_null());
  EXPECT_EQ(s1->stop_counter.load(), 1u);
  EXPECT_EQ(s2->stop_counter.load(), 0u);
  EXPECT_EQ(ComputerSessions::label("s1"), "plavex-s1");
  ASSERT_TRUE(state.computer_sessions().registry().lock_ignoring_poison()->contains("plavex-s1"));
}

TEST(ComputerUse, BrokenRegistryLockSkipsTheWorkSilently) {
  OperatorState state;
  auto s1 = state.computer_sessions().add("s1");
  state.computer_sessions().registry().lock()->poison();
  EXPECT_TRUE(computer_cancel(state, "s1").is_null());
  EXPECT_EQ(computer_request(state, "s1", "r", "release_control", nullptr).error(),
            "General app control currently requires the macOS desktop build.");
  ASSERT_TRUE(operator_emergency_stop(state));
  EXPECT_EQ(s1->stop_counter.load(), 0u);
  // The rest of the prelude still ran.
  EXPECT_TRUE(state.input().paused());
  EXPECT_EQ(state.input().epoch(), 1u);
}

}  // namespace
}  // namespace quorval::operator_
