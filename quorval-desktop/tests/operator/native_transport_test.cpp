// The helper transport against real helper processes: limits, replies, time-outs, stops, locating the
// helper, and that no request leaves a process behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/json_reader.h"
#include "operator/native_fake.h"
#include "operator/operator_state.h"
#include "operator/platform/helper.h"

namespace quorval::operator_ {
namespace {

using core::JsonValue;
using nlohmann::json;
using platform::NativeHelper;
namespace sentence = platform::sentence;
using namespace std::chrono_literals;

JsonValue request_of(std::string_view text) {
  return core::parse_json(text).value();
}

class NativeTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every request kills and reaps its helper before it returns.
    EXPECT_THAT(testing::child_processes(), ::testing::IsEmpty());
  }
  testing::FakeNative fake;
};

TEST_F(NativeTransportTest, RequestOfExactlyTheLimitIsSentAndOneByteMoreStartsNothing) {
  NativeHelper helper(nullptr, fake.options());
  const std::string head = R"({"operation":"capabilities","pad":")";
  const std::string tail = R"(","version":1})";
  const std::size_t pad = platform::kMaxRequestBytes - head.size() - tail.size();
  const std::string expected = head + std::string(pad, 'p') + tail;
  ASSERT_EQ(expected.size(), 256000u);

  // The caller's version is replaced and keys are written sorted.
  JsonValue request = JsonValue::object();
  request.set("version", 7);
  request.set("pad", std::string(pad, 'p'));
  request.set("operation", "capabilities");
  auto sent = helper.run_helper_request(request, fake.program(), 20s);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0], expected);

  request.set("pad", std::string(pad + 1, 'p'));
  EXPECT_EQ(helper.run_helper_request(request, fake.program(), 20s).error(), sentence::kRequestTooLarge);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.pids().size(), 1u);
}

TEST_F(NativeTransportTest, ReplyAtTheLimitParsesAndOneByteMoreFailsForEveryOperation) {
  NativeHelper helper(nullptr, fake.options());
  for (const char* operation : {"capabilities", "act", "observe"}) {
    SCOPED_TRACE(operation);
    const json reply = {{"ok", true}, {"result", "fits"}};
    fake.scenario({{"operations", {{operation, {{"reply", reply}, {"pad_to", platform::kMaxReplyBytes}}}}}});
    JsonValue request = JsonValue::object();
    request.set("operation", operation);
    auto at_limit = helper.run_helper_request(request, fake.program(), 20s);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    EXPECT_EQ(*at_limit, JsonValue("fits"));

    fake.scenario(
        {{"operations", {{operation, {{"reply", reply}, {"pad_to", platform::kMaxReplyBytes + 1}}}}}});
    EXPECT_EQ(helper.run_helper_request(request, fake.program(), 20s).error(), sentence::kReplyTooLarge);
  }
}

TEST_F(NativeTransportTest, OnlyTheReplyDecidesTheOutcome) {
  struct Case {
    const char* name;
    json entry;
    std::expected<JsonValue, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ok true", {{"raw", R"({"ok":true,"result":{"a":1}})"}}, request_of(R"({"a":1})")},
      {"failure status with a good reply",
       {{"raw", R"({"ok":true,"result":2})"}, {"exit_code", 3}},
       JsonValue(2)},
      {"no result", {{"raw", R"(  {"ok":true}  )"}}, JsonValue()},
      {"ok as 1",
       {{"raw", R"({"ok":1,"result":2})"}},
       std::unexpected(std::string(sentence::kOperationFailed))},
      {"ok as a string",
       {{"raw", R"({"ok":"true"})"}},
       std::unexpected(std::string(sentence::kOperationFailed))},
      {"helper sentence",
       {{"raw", R"({"ok":false,"error":"Window is locked."})"}},
       std::unexpected(std::string("Window is locked."))},
      {"error not a string",
       {{"raw", R"({"ok":false,"error":5})"}},
       std::unexpected(std::string(sentence::kOperationFailed))},
      {"not an object", {{"raw", "[true]"}}, std::unexpected(std::string(sentence::kOperationFailed))},
      {"nothing printed",
       {{"raw", ""}, {"exit_code", 0}},
       std::unexpected(std::string(sentence::kInvalidResponse))},
      {"text after the value",
       {{"raw", R"({"ok":true} {"ok":true})"}},
       std::unexpected(std::string(sentence::kInvalidResponse))},
  };
  NativeHelper helper(nullptr, fake.options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.scenario({{"operations", {{"capabilities", c.entry}}}});
    EXPECT_EQ(helper.helper_capabilities(), c.expected);
  }
}

TEST_F(NativeTransportTest, HungHelperIsKilledAtItsScaledTimeOut) {
  fake.scenario({{"operations", {{"observe", {{"hang", true}}}}}});
  NativeHelper helper(nullptr, fake.options(0.05));  // 20 s becomes 1 s
  const auto start = std::chrono::steady_clock::now();
  auto observed = helper.native_observe_request("observe");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(observed.error(), sentence::kTimedOut);
  EXPECT_GE(elapsed, 990ms);
  EXPECT_LT(elapsed, 6s);
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(testing::process_gone(fake.pids()[0]));
}

TEST_F(NativeTransportTest, HelperThatKeepsWritingPastTheReaderIsReportedTimedOut) {
  fake.scenario({{"operations", {{"capabilities", {{"flood", true}}}}}});
  NativeHelper helper(nullptr, fake.options(0.05));
  EXPECT_EQ(helper.helper_capabilities().error(), sentence::kTimedOut);
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(testing::process_gone(fake.pids()[0]));
}

TEST_F(NativeTransportTest, DescendantHoldingTheOutputCannotHangTheRequest) {
  // The helper answers and exits, but a descendant outside its process group keeps the pipe open.
  fake.scenario({{"operations",
                  {{"capabilities", {{"reply", {{"ok", true}, {"result", 1}}}, {"stray_child_ms", 4000}}}}}});
  NativeHelper helper(nullptr, fake.options());
  const auto start = std::chrono::steady_clock::now();
  auto reply = helper.helper_capabilities();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, JsonValue(1));
}

TEST_F(NativeTransportTest, PauseDuringActStopsItAtOnceWhileAConcurrentObserveFinishes) {
  OperatorState state;
  fake.scenario(
      {{"screen", {{"application", "EHR"}, {"visible_text", ""}, {"scope", {{"window", 1}}}}},
       {"operations", {{"act", {{"hang", true}}}, {"observe", {{"screen", true}, {"delay_ms", 700}}}}}});
  NativeHelper helper(&state.input(), fake.options());

  auto act = std::async(std::launch::async, [&] {
    auto context = helper.native_context();  // leaves this thread's scope
    if (!context) return std::make_pair(context.error(), std::chrono::steady_clock::now());
    auto sent = helper.send_native_action(NativeAction{ClickAction{.x = 1, .y = 1, .count = 1}}, {});
    return std::make_pair(sent ? std::string("sent") : sent.error(), std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(fake.wait_for_requests(2));  // context, then the act that hangs
  auto observe = std::async(std::launch::async, [&] { return helper.native_observe_request("observe"); });
  ASSERT_TRUE(fake.wait_for_requests(3));

  state.input().stop();
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(act.wait_for(5s), std::future_status::ready);
  auto [act_result, act_ended] = act.get();
  EXPECT_EQ(act_result, sentence::kInputStopped);
  EXPECT_LT(act_ended - stopped_at, 300ms);  // about one 20 ms poll, with room for a loaded machine

  ASSERT_EQ(observe.wait_for(10s), std::future_status::ready);
  auto observed = observe.get();
  ASSERT_TRUE(observed.has_value()) << observed.error();
  EXPECT_EQ(observed->context.application, "EHR");

  // While paused, an act is refused before any helper starts.
  ASSERT_TRUE(helper.native_context().has_value());
  const auto before = fake.requests().size();
  EXPECT_EQ(helper.send_native_action(NativeAction{KeyAction{"Enter"}}, {}).error(), sentence::kInputPaused);
  EXPECT_EQ(fake.requests().size(), before);
}

TEST_F(NativeTransportTest, CancelFlagStopsADocumentRequest) {
  fake.scenario({{"operations", {{"pdf_text", {{"hang", true}}}}}});
  NativeHelper helper(nullptr, fake.options());
  std::atomic<bool> cancel{false};
  auto read = std::async(std::launch::async, [&] {
    return helper.run_document_operation(
        request_of(R"({"operation":"pdf_text","path":"/nonexistent","max_chars":10,"ocr_fallback":false})"),
        [&] { return cancel.load(); });
  });
  ASSERT_TRUE(fake.wait_for_requests(1));
  cancel = true;
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get().error(), sentence::kCancelled);
}

TEST_F(NativeTransportTest, DocumentOperationsReadTheFixturesTheStandInMakes) {
  const auto pdf = fake.dir() / "letter.pdf";
  const auto png = fake.dir() / "scan.png";
  ASSERT_EQ(
      std::system(
          (fake.program().string() + " --make-pdf " + pdf.string() + " 'Dear Dr Lee' 'Page two'").c_str()),
      0);
  ASSERT_EQ(std::system((fake.program().string() + " --make-png " + png.string() + " 'MRN 12345'").c_str()),
            0);
  NativeHelper helper(nullptr, fake.options());

  JsonValue request = JsonValue::object();
  request.set("operation", "pdf_text");
  request.set("path", pdf.string());
  request.set("max_chars", 200000);
  request.set("ocr_fallback", true);
  auto text = helper.run_document_operation(request, {});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, request_of(R"({"pages":2,"text":"Dear Dr Lee\nPage two","truncated":false})"));

  request.set("operation", "ocr_file");
  request.set("path", png.string());
  request.set("max_chars", 3);
  auto ocr = helper.run_document_operation(request, {});
  ASSERT_TRUE(ocr.has_value()) << ocr.error();
  EXPECT_EQ(*ocr, request_of(R"({"pages":1,"text":"MRN","truncated":true})"));

  request.set("operation", "observe");
  EXPECT_EQ(helper.run_document_operation(request, {}).error(), sentence::kUnsupportedDocument);
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(NativeTransportTest, HelperMustBeARegularFileInItsFolder) {
  auto options = fake.options();
  options.helper_dir = fake.dir();
  NativeHelper helper(nullptr, options);
  EXPECT_EQ(helper.helper_path().error(), sentence::kHelperMissing);
  EXPECT_EQ(helper.helper_capabilities().error(), sentence::kHelperMissing);

  std::filesystem::create_directory(fake.dir() / "quorval-native");
  EXPECT_EQ(helper.helper_path().error(), sentence::kHelperMissing);

  // Found beside the running program when nothing overrides the folder: the build puts a copy of the
  // stand-in beside the test programs, as the real helper ships beside the real program.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(NativeHelper().helper_path().value(), self.parent_path() / "quorval-native");

  EXPECT_EQ(NativeHelper(nullptr, fake.options()).helper_path().value(), fake.program());
  EXPECT_TRUE(fake.pids().empty());
}

// The helper runs as this user with the user's screen and keyboard: one that another user could
// change or swap is refused with its sentence and never started.
TEST_F(NativeTransportTest, HelperAnotherUserCouldChangeIsRefusedAndNeverStarted) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path& folder, const fs::path& program)> spoil;
  };
  const std::vector<Case> cases = {
      {"owned by another user", true,
       [](const fs::path&, const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }},
      {"writable by its group", false,
       [](const fs::path&, const fs::path& p) { fs::permissions(p, fs::perms(0775)); }},
      {"in a folder others may write", false,
       [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms(0777)); }},
      {"in a folder of another user", true,
       [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    const fs::path folder = fake.dir() / "bin";
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path program = folder / "quorval-native";
    fs::copy_file(fake.program(), program);
    fs::permissions(program, fs::perms(0755));
    auto options = fake.options();
    options.helper_dir = folder;
    NativeHelper helper(nullptr, options);
    ASSERT_TRUE(helper.helper_path().has_value()) << c.name;
    c.spoil(folder, program);
    auto refused = helper.helper_capabilities();
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(refused.error().starts_with(sentence::kHelperUntrusted)) << c.name << ": " << refused.error();
    EXPECT_TRUE(refused.error().ends_with(".")) << refused.error();
  }
  // A link to the good helper, put where others may write, is no better.
  const fs::path open_folder = fake.dir() / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms(0777));
  fs::create_symlink(fake.program(), open_folder / "quorval-native");
  auto options = fake.options();
  options.helper_dir = open_folder;
  EXPECT_TRUE(NativeHelper(nullptr, options).helper_path().error().starts_with(sentence::kHelperUntrusted));
  EXPECT_TRUE(fake.pids().empty());
}

TEST_F(NativeTransportTest, HelperThatCannotBeStartedIsReported) {
  const auto not_executable = fake.dir() / "quorval-native";
  std::ofstream(not_executable) << "not a program";
  auto options = fake.options();
  options.helper_dir = fake.dir();
  EXPECT_EQ(NativeHelper(nullptr, options).helper_capabilities().error(), sentence::kStartFailed);
}

}  // namespace
}  // namespace quorval::operator_
