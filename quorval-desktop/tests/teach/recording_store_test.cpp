// The recording record: how extension results fill the item store, the status payload, the reading
// of extension replies and the checks of a start.

#include <gtest/gtest.h>

#include <string>

#include "chrome_extension/teach_recording.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "support/json_values.h"

namespace quorval::chrome_extension {
namespace {

using namespace std::chrono_literals;

using quorval::testing::compact;
using quorval::testing::json;

TeachRecording fresh(std::uint64_t max_ms = kMaxRecordingMs) {
  return new_recording("rec_test_0001", std::string(64, 'g'), max_ms, core::MonoTime{} + 1h);
}

core::JsonValue items_reply(std::string_view items_json) {
  return json(std::string(R"({"state":"recording","items":)") + std::string(items_json) + "}");
}

TEST(RecordingStore, ItemIdentitiesOutsideTheRulesAreDroppedAndCounted) {
  struct Case {
    const char* item;
    bool kept;
  } cases[] = {
      {R"({"kind":"variable","data":{"id":"v1"}})", true},
      {R"({"kind":"event","data":{"seq":0}})", true},
      {R"({"kind":"tab","data":{"key":"abcdefghijklmnop"}})", true},    // 16 bytes
      {R"({"kind":"tab","data":{"key":"abcdefghijklmnopq"}})", false},  // 17 bytes
      {R"({"kind":"frame","data":{"key":""}})", false},
      {R"({"kind":"event","data":{"seq":-1}})", false},
      {R"({"kind":"event","data":{"seq":1.5}})", false},
      {R"({"kind":"snapshot","data":{"key":"s1"}})", false},  // a snapshot is named by "id"
      {R"({"kind":"cookie","data":{"id":"c1"}})", false},
      {R"({"kind":7,"data":{"id":"c1"}})", false},
      {R"({"kind":"variable"})", false},
  };
  for (const auto& c : cases) {
    auto r = fresh();
    parse_record_reply(r, items_reply(std::string("[") + c.item + "]"));
    EXPECT_EQ(r.items.size(), c.kept ? 1u : 0u) << c.item;
    EXPECT_EQ(r.local_dropped, c.kept ? 0u : 1u) << c.item;
  }
}

TEST(RecordingStore, SameIdentityReplacesInPlaceWithoutGrowingTheCounts) {
  auto r = fresh();
  parse_record_reply(r, items_reply(R"([{"kind":"variable","data":{"id":"a","v":1}},
                                        {"kind":"variable","data":{"id":"b"}},
                                        {"kind":"event","data":{"seq":"1","n":1}}])"));
  const auto size_before = r.stored_size;
  parse_record_reply(r, items_reply(R"([{"kind":"variable","data":{"id":"a","v":2}},
                                        {"kind":"event","data":{"seq":"1","n":2}}])"));
  EXPECT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.event_count, 1u);
  EXPECT_EQ(r.stored_size, size_before);
  EXPECT_EQ(r.local_dropped, 0u);
  // "a" keeps its place before "b" although it arrived again later.
  EXPECT_EQ(compact(collect_recorded_kind(r.items, "variable")), R"([{"id":"a","v":2},{"id":"b"}])");
  EXPECT_EQ(compact(collect_recorded_kind(r.items, "event")), R"([{"n":2,"seq":"1"}])");
}

TEST(RecordingStore, EventsComeInIdentityByteOrderOtherKindsInArrivalOrder) {
  auto r = fresh();
  parse_record_reply(r, items_reply(R"([{"kind":"event","data":{"seq":9}},
                                        {"kind":"event","data":{"seq":"1"}},
                                        {"kind":"event","data":{"seq":10}},
                                        {"kind":"tab","data":{"key":"z"}},
                                        {"kind":"tab","data":{"key":"a"}}])"));
  EXPECT_EQ(compact(collect_recorded_kind(r.items, "event")), R"([{"seq":"1"},{"seq":10},{"seq":9}])");
  EXPECT_EQ(compact(collect_recorded_kind(r.items, "tab")), R"([{"key":"z"},{"key":"a"}])");
}

TEST(RecordingStore, EventCountAndStoredSizeAreBounded) {
  auto r = fresh();
  std::string events = "[";
  for (int i = 0; i < 601; ++i)
    events += (i ? "," : "") + std::string(R"({"kind":"event","data":{"seq":)") + std::to_string(i) + "}}";
  parse_record_reply(r, items_reply(events + "]"));
  EXPECT_EQ(r.event_count, kMaxStoredEvents);
  EXPECT_EQ(r.local_dropped, 1u);

  // Fill to just under the byte limit with one variable, then one more byte-heavy item is refused.
  auto big = fresh();
  const std::string filler(kMaxStoredItemBytes - 40, 'x');
  parse_record_reply(big,
                     items_reply(R"([{"kind":"variable","data":{"id":"v","fill":")" + filler + R"("}}])"));
  ASSERT_EQ(big.items.size(), 1u);
  parse_record_reply(
      big,
      items_reply(
          R"([{"kind":"variable","data":{"id":"w","fill":"0123456789012345678901234567890123456789"}}])"));
  EXPECT_EQ(big.items.size(), 1u);
  EXPECT_EQ(big.local_dropped, 1u);
  EXPECT_LE(big.stored_size, kMaxStoredItemBytes);
}

TEST(RecordingStore, ARefusedReplacementLeavesTheOldItemRemoved) {
  auto r = fresh();
  const std::string filler(kMaxStoredItemBytes - 100, 'x');
  parse_record_reply(r, items_reply(R"([{"kind":"variable","data":{"id":"v"}},
                                        {"kind":"snapshot","data":{"id":"s","fill":")" +
                                    filler + R"("}}])"));
  ASSERT_EQ(r.items.size(), 2u);
  parse_record_reply(
      r, items_reply(R"([{"kind":"variable","data":{"id":"v","more":")" + std::string(200, 'y') + R"("}}])"));
  EXPECT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.local_dropped, 1u);
  EXPECT_EQ(compact(collect_recorded_kind(r.items, "variable")), "[]");
}

TEST(RecordingStore, ReplyFieldsUpdateStateCursorAndCounts) {
  auto r = fresh();
  parse_record_reply(r,
                     json(R"({"state":"recording","reason":"tab_closed","cursor":7,"stats":{"dropped":4}})"));
  EXPECT_EQ(r.state, "recording");
  EXPECT_EQ(r.reason, "tab_closed");
  EXPECT_EQ(r.cursor, 7u);
  EXPECT_EQ(r.extension_dropped, 4u);
  // The cursor never goes back; a missing reason clears the old one; a state that is no text stays.
  parse_record_reply(r, json(R"({"state":3,"cursor":2,"stats":{"dropped":-1}})"));
  EXPECT_EQ(r.state, "recording");
  EXPECT_EQ(r.reason, std::nullopt);
  EXPECT_EQ(r.cursor, 7u);
  EXPECT_EQ(r.extension_dropped, 4u);
  // Elapsed time freezes only with "stopped".
  parse_record_reply(r, json(R"({"elapsed_ms":5000})"));
  EXPECT_EQ(r.frozen_elapsed_ms, std::nullopt);
  parse_record_reply(r, json(R"({"state":"stopped","elapsed_ms":5000})"));
  EXPECT_EQ(r.frozen_elapsed_ms, 5000u);
}

TEST(RecordingStore, AnInterruptedReplyEmptiesTheStore) {
  auto r = fresh();
  parse_record_reply(r, items_reply(R"([{"kind":"event","data":{"seq":1}},{"kind":"cookie","data":{}}])"));
  ASSERT_EQ(r.event_count, 1u);
  parse_record_reply(
      r, json(R"({"state":"interrupted","cursor":99,"items":[{"kind":"event","data":{"seq":2}}]})"));
  EXPECT_EQ(r.state, "interrupted");
  EXPECT_EQ(r.message, std::string(kExtensionRestartedWhileRecording));
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.event_count, 0u);
  EXPECT_EQ(r.stored_size, 0u);
  EXPECT_EQ(r.local_dropped, 0u);
  EXPECT_EQ(r.order_counter, 0u);
  EXPECT_EQ(r.cursor, 0u);  // nothing after the interruption is applied
}

TEST(RecordingStore, InterruptionMessageIsCutAtThreeHundredCharacters) {
  auto r = fresh();
  std::string reason;
  for (int i = 0; i < 310; ++i) reason += "é";
  mark_recording_interrupted(r, reason);
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->size(), 600u);  // 300 two-byte characters
}

TEST(RecordingPayload, ReportsElapsedWarningAndTheLastThreeEvents) {
  const auto start = core::MonoTime{} + 1h;
  auto r = new_recording("rec_test_0001", std::string(64, 'g'), 600'000, start);
  parse_record_reply(r, items_reply(R"([{"kind":"event","data":{"seq":1}},{"kind":"event","data":{"seq":2}},
                                        {"kind":"event","data":{"seq":3}},{"kind":"event","data":{"seq":4}},
                                        {"kind":"cookie","data":{}}])"));
  r.extension_dropped = 2;

  auto early = teach_recording_payload(r, start + 299'999ms);
  EXPECT_EQ(compact(early),
            R"({"dropped":3,"elapsed_ms":299999,"events":4,"max_duration_ms":600000,"message":null,)"
            R"("reason":null,"recent":[{"seq":2},{"seq":3},{"seq":4}],"recording_id":"rec_test_0001",)"
            R"("state":"recording","warning":false})");
  EXPECT_TRUE(teach_recording_payload(r, start + 300'000ms).find("warning")->as_bool());
  EXPECT_EQ(teach_recording_payload(r, start + 2h).find("elapsed_ms")->as_unsigned_integer(), 600'000u);

  parse_record_reply(r, json(R"({"state":"stopped","elapsed_ms":1234})"));
  EXPECT_EQ(teach_recording_payload(r, start + 2h).find("elapsed_ms")->as_unsigned_integer(), 1234u);
}

TEST(ExtensionReply, ErrorsBecomeOneSentenceWithoutErrorPrefixes) {
  struct Case {
    const char* reply;
    std::expected<std::string, std::string> outcome;  // compact result, or the sentence
  } cases[] = {
      {R"({"id":"x","result":{"ok":true}})", R"({"ok":true})"},
      {R"({"id":"x"})", "null"},
      {R"({"id":"x","error":null,"result":1})", "1"},
      {R"({"id":"x","error":{"message":"Error: Error: no tab"}})", std::unexpected("no tab")},
      {R"({"id":"x","error":{"message":"Bad Error: here"}})", std::unexpected("Bad Error: here")},
      {R"({"id":"x","error":{"code":5}})", std::unexpected(std::string(kExtensionRefusedRecording))},
      {R"({"id":"x","error":{"message":5}})", std::unexpected(std::string(kExtensionRefusedRecording))},
      {R"({"id":"x","error":"boom"})", std::unexpected(std::string(kExtensionRefusedRecording))},
  };
  for (const auto& c : cases) {
    auto got = parse_extension_reply(json(c.reply));
    if (c.outcome) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(compact(*got), *c.outcome) << c.reply;
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error(), c.outcome.error()) << c.reply;
    }
  }
  EXPECT_EQ(parse_extension_reply(std::unexpected(std::string("Extension disconnected"))).error(),
            "Extension disconnected");
}

TEST(RecordingIds, GivenIdsFollowTheCharacterRuleAndMadeOnesHaveThePrefix) {
  for (const char* ok : {"abcd-_09", "ABCDEFGHabcdefgh0123456789-_ABCDEFGHabcdefgh0123456789-_ABCDEFGH"})
    EXPECT_TRUE(check_recording_id(ok)) << ok;
  for (const char* bad : {"abcdefg", "abcd efgh", "abcd.efgh", "abcdéfgh", "",
                          "ABCDEFGHabcdefgh0123456789-_ABCDEFGHabcdefgh0123456789-_ABCDEFGHI"})
    EXPECT_FALSE(check_recording_id(bad)) << bad;

  const auto made = new_recording_id();
  ASSERT_EQ(made.size(), 28u);
  EXPECT_TRUE(made.starts_with("rec_"));
  EXPECT_TRUE(std::all_of(made.begin() + 4, made.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
}

}  // namespace
}  // namespace quorval::chrome_extension
