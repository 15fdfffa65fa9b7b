// Observation bookkeeping and input actions: what each thread's scope allows, and the act request the
// helper receives, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "operator/native_fake.h"
#include "operator/platform/helper.h"

namespace quorval::operator_ {
namespace {

using nlohmann::json;
using platform::NativeHelper;
namespace sentence = platform::sentence;
using namespace std::chrono_literals;

json edit_node(std::string id, double x, std::optional<std::string> value) {
  json node = {{"id", std::move(id)},
               {"role", "edit"},
               {"editable", true},
               {"visible", true},
               {"bounds", {{"x", x}, {"y", 0}, {"width", 100}, {"height", 20}}}};
  if (value) node["value"] = *value;
  return node;
}

json screen(json scope = {{"window", 7}}) {
  return {{"application", "Fake EHR"},
          {"window_title", "Chart"},
          {"visible_text", "Patient MRN 12345"},
          {"focused_value", "ab"},
          {"focused_node", "name"},
          {"scope", std::move(scope)},
          {"nodes", json::array({edit_node("name", 0, "ab"), edit_node("note", 200, "old"),
                                 edit_node("overlap", 250, "x"), edit_node("empty", 400, std::nullopt)})}};
}

class NativeActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reset_this_thread_observation();
    fake.scenario({{"screen", screen()}});
  }
  void TearDown() override { EXPECT_THAT(testing::child_processes(), ::testing::IsEmpty()); }

  testing::FakeNative fake;
  NativeHelper helper{nullptr, fake.options(0.1)};
};

TEST_F(NativeActionTest, RequestLogHoldsTheExactActRequests) {
  struct Case {
    const char* name;
    NativeAction action;
    const char* request;
  };
  const std::vector<Case> cases = {
      {"text write", TypeAction{.value = "c", .replace = false},
       R"({"action":{"expected_value":"ab","kind":"type","replace":false,"type":null,"value":"c"},"operation":"act","record":{"hash":"record-record","identifiers":["12345","07/03/1985"]},"scope":{"window":7},"version":1})"},
      {"type into the field under the point",
       TypeIntoAction{.x = 210, .y = 5, .value = "new", .replace = true},
       R"({"action":{"expected_value":"old","kind":"type_into","replace":true,"type":null,"value":"new","x":210.0,"y":5.0},"operation":"act","record":{"hash":"record-record","identifiers":["12345","07/03/1985"]},"scope":{"window":7},"version":1})"},
      {"click", ClickAction{.x = 10, .y = 5, .count = 2},
       R"({"action":{"count":2,"kind":"click","type":null,"x":10.0,"y":5.0},"operation":"act","record":{"hash":"record-record","identifiers":["12345","07/03/1985"]},"scope":{"window":7},"version":1})"},
      {"key", KeyAction{"Enter"},
       R"({"action":{"kind":"key","type":null,"value":"Enter"},"operation":"act","record":{"hash":"record-record","identifiers":["12345","07/03/1985"]},"scope":{"window":7},"version":1})"},
      {"scroll", ScrollAction{-3},
       R"({"action":{"amount":-3,"kind":"scroll","type":null},"operation":"act","record":{"hash":"record-record","identifiers":["12345","07/03/1985"]},"scope":{"window":7},"version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.scenario({{"screen", screen()}});
    ASSERT_TRUE(helper.native_observe_request("observe").has_value());
    auto sent = helper.send_native_action(c.action, {"12345", "07/03/1985"});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), c.request);
  }
}

TEST_F(NativeActionTest, WrittenTextChangesTheScreenAndItsHash) {
  auto before = helper.native_observe_request("observe");
  ASSERT_TRUE(before.has_value()) << before.error();
  ASSERT_TRUE(helper.native_write_text("c", {}).has_value());
  auto after = helper.native_observe_request("observe");
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->context.focused_value, "abc");
  EXPECT_NE(after->screenshot_hash, before->screenshot_hash);
  EXPECT_EQ(after->screenshot_hash.size(), 64u);
}

TEST_F(NativeActionTest, EveryInputActionNeedsAnObservationOfItsOwn) {
  ASSERT_TRUE(helper.native_context().has_value());
  ASSERT_TRUE(helper.send_native_action(NativeAction{KeyAction{"Tab"}}, {}).has_value());
  const auto sent = fake.requests().size();
  EXPECT_EQ(helper.send_native_action(NativeAction{KeyAction{"Tab"}}, {}).error(), sentence::kObserveFirst);
  EXPECT_EQ(fake.requests().size(), sent);
}

TEST_F(NativeActionTest, WaitAndFinishReachNoHelperAndKeepTheScope) {
  ASSERT_TRUE(helper.native_context().has_value());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(helper.send_native_action(NativeAction{WaitAction{20000}}, {}).has_value());
  // Capped at 5 s, here scaled to 500 ms (uncapped it would be 2 s).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 480ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(helper.send_native_action(NativeAction{FinishAction{}}, {}).has_value());
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(helper.send_native_action(NativeAction{KeyAction{"Tab"}}, {}).has_value());
}

TEST_F(NativeActionTest, ActionRefusedAfterTakingTheScopeHasStillConsumedIt) {
  struct Case {
    const char* name;
    json screen;
    NativeAction action;
    std::string_view refusal;
  };
  json unfocused = screen();
  unfocused.erase("focused_value");
  const std::vector<Case> cases = {
      {"no focused value", unfocused, TypeAction{.value = "x"}, sentence::kNoFocusedValue},
      {"two fields under the point", screen(), TypeIntoAction{.x = 260, .y = 5, .value = "x"},
       sentence::kAmbiguousEditor},
      {"field without a value", screen(), TypeIntoAction{.x = 410, .y = 5, .value = "x"},
       sentence::kAmbiguousEditor},
      {"right edge is outside", screen(), TypeIntoAction{.x = 100, .y = 5, .value = "x"},
       sentence::kAmbiguousEditor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.scenario({{"screen", c.screen}});
    ASSERT_TRUE(helper.native_observe_request("observe").has_value());
    const auto observed = fake.requests().size();
    EXPECT_EQ(helper.send_native_action(c.action, {}).error(), c.refusal);
    EXPECT_EQ(helper.send_native_action(NativeAction{KeyAction{"Tab"}}, {}).error(), sentence::kObserveFirst);
    EXPECT_EQ(fake.requests().size(), observed);
  }
}

TEST_F(NativeActionTest, NullScopeIsKeptAndSentBack) {
  fake.scenario({{"screen", screen(nullptr)}});
  ASSERT_TRUE(helper.native_context().has_value());
  ASSERT_TRUE(platform::this_thread_observation().native_scope.has_value());
  ASSERT_TRUE(helper.send_native_action(NativeAction{KeyAction{"Tab"}}, {}).has_value());
  EXPECT_EQ(
      fake.requests().back(),
      R"({"action":{"kind":"key","type":null,"value":"Tab"},"operation":"act","record":{"hash":"record-record","identifiers":[]},"scope":null,"version":1})");
}

TEST_F(NativeActionTest, CaptureRefusesWhenTheWindowMovedSinceTheLastObservation) {
  // No earlier scope: accepted without comparison.
  auto first = helper.capture_native();
  ASSERT_TRUE(first.has_value()) << first.error();

  fake.scenario({{"screen", screen()},
                 {"operations", {{"capture", {{"screen_patch", {{"scope", {{"window", 8}}}}}}}}}});
  ASSERT_TRUE(helper.native_context().has_value());
  EXPECT_EQ(helper.capture_native().error(), sentence::kWindowChanged);
  EXPECT_FALSE(platform::this_thread_observation().native_scope.has_value());
  // The other cells hold the capture's view.
  EXPECT_EQ(platform::this_thread_observation().observed_focused_value, "ab");
}

TEST_F(NativeActionTest, ScopeBelongsToTheThreadThatObserved) {
  ASSERT_TRUE(helper.native_context().has_value());
  auto other = std::async(std::launch::async,
                          [&] { return helper.send_native_action(NativeAction{KeyAction{"Tab"}}, {}); });
  EXPECT_EQ(other.get().error(), sentence::kObserveFirst);
  EXPECT_TRUE(helper.send_native_action(NativeAction{KeyAction{"Tab"}}, {}).has_value());
}

TEST_F(NativeActionTest, ObservationThatDoesNotReadLeavesNoScope) {
  ASSERT_TRUE(helper.native_context().has_value());
  for (const char* reply : {R"({"ok":true})", R"({"ok":true,"result":{"nodes":[]}})", R"({"ok":false})"}) {
    SCOPED_TRACE(reply);
    fake.scenario({{"screen", screen()}, {"operations", {{"observe", {{"raw", reply}}}}}});
    auto observed = helper.native_observe_request("observe");
    EXPECT_FALSE(observed.has_value());
    EXPECT_FALSE(platform::this_thread_observation().native_scope.has_value());
  }
  EXPECT_EQ(helper.native_observe_request("observe").error(), sentence::kOperationFailed);
  fake.scenario({{"screen", screen()}, {"operations", {{"observe", {{"raw", R"({"ok":true})"}}}}}});
  EXPECT_EQ(helper.native_observe_request("observe").error(), sentence::kInvalidObservation);
}

}  // namespace
}  // namespace quorval::operator_
