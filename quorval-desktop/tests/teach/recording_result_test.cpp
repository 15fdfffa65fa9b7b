// The trace of a kept recording: which items it holds and how references between them are made to
// hold together.

#include <gtest/gtest.h>

#include <string>

#include "chrome_extension/recording_result.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "support/json_values.h"

namespace quorval::chrome_extension {
namespace {

using quorval::testing::compact;
using quorval::testing::json;

// A recording whose store holds `items` (an array of {kind, data}).
TeachRecording recorded(std::string_view items) {
  auto r = new_recording("rec_test_0001", std::string(64, 'g'), kMaxRecordingMs, core::MonoTime{});
  parse_record_reply(r, json(std::string(R"({"state":"stopped","items":)") + std::string(items) + "}"));
  return r;
}

constexpr const char* kTabsAndFrames = R"(
  {"kind":"tab","data":{"key":"A"}},
  {"kind":"tab","data":{"key":"B","opener":"A"}},
  {"kind":"frame","data":{"key":"fa","tab":"A"}},
  {"kind":"frame","data":{"key":"fb","tab":"B"}},
  {"kind":"variable","data":{"id":"patient"}},
  {"kind":"snapshot","data":{"id":"s1"}})";

std::string with_base(std::string_view more) {
  return std::string("[") + kTabsAndFrames + (more.empty() ? "" : ",") + std::string(more) + "]";
}

TEST(RecordingResult, EventsMustSitInTheTabOfTheirFrame) {
  struct Case {
    const char* event;
    bool kept;
  } cases[] = {
      {R"({"seq":1,"type":"note"})", true},
      {R"({"seq":1,"type":"click"})", true},  // neither frame nor tab
      {R"({"seq":1,"type":"click","frame":"fa","tab":"A"})", true},
      {R"({"seq":1,"type":"click","tab":"A"})", false},               // frame names no kept frame
      {R"({"seq":1,"type":"click","frame":"fa","tab":"B"})", false},  // frame in A, event says B
      {R"({"seq":1,"type":"click","frame":"fa"})", false},
      {R"({"seq":1,"type":"note","frame":"fa","tab":"B"})", true},  // notes are not checked
      {R"({"seq":1,"type":"click","frame":"fa","tab":"A","value":{"var":"patient"}})", true},
      {R"({"seq":1,"type":"click","frame":"fa","tab":"A","value":{"var":"other"}})", false},
      {R"({"seq":1,"type":"click","frame":"fa","tab":"A","value":{"var":5}})", true},
      {R"({"seq":1,"type":"click","frame":"fa","tab":"A","target":{"contains_var":"x"}})", false},
      {R"({"seq":1,"type":"note","option":{"contains_var":"x"}})", false},
  };
  for (const auto& c : cases) {
    auto r = recorded(with_base(std::string(R"({"kind":"event","data":)") + c.event + "}"));
    auto trace = build_recording_result(r, json("{}"));
    EXPECT_EQ(trace.find("events")->size(), c.kept ? 1u : 0u) << c.event;
    EXPECT_EQ(trace.find("stats")->find("dropped")->as_unsigned_integer(), c.kept ? 0u : 1u) << c.event;
  }
}

TEST(RecordingResult, VariableReferenceFailsWhenNoVariablesWereRecorded) {
  auto r = recorded(R"([{"kind":"event","data":{"seq":1,"type":"note","value":{"var":"patient"}}}])");
  EXPECT_EQ(build_recording_result(r, json("{}")).find("events")->size(), 0u);
}

TEST(RecordingResult, UnknownSnapshotReferencesAreRemovedFromKeptEvents) {
  auto r =
      recorded(with_base(R"({"kind":"event","data":{"seq":1,"type":"note","before":"s1","after":"s9"}})"));
  auto trace = build_recording_result(r, json("{}"));
  EXPECT_EQ(compact(*trace.find("events")), R"([{"before":"s1","seq":1,"type":"note"}])");
}

TEST(RecordingResult, FramesAndTabsKeepOnlyReferencesThatHold) {
  auto r = recorded(R"([
      {"kind":"tab","data":{"key":"A","opener":"A"}},
      {"kind":"tab","data":{"key":"B","opener":"gone"}},
      {"kind":"frame","data":{"key":"fa","tab":"A"}},
      {"kind":"frame","data":{"key":"fb","tab":"B","parent":"fa"}},
      {"kind":"frame","data":{"key":"fx","tab":"X"}},
      {"kind":"frame","data":{"key":"fc","tab":"A","parent":"fx"}},
      {"kind":"frame","data":{"key":"fd","tab":"A","parent":"fa"}},
      {"kind":"frame","data":{"key":"fe","parent":"fa"}}])");
  auto trace = build_recording_result(r, json("{}"));
  // A tab that opened itself keeps its opener; one naming no recorded tab loses it.
  EXPECT_EQ(compact(*trace.find("tabs")), R"([{"key":"A","opener":"A"},{"key":"B"}])");
  // fx and fe lie in no recorded tab; fb's parent is in another tab; fc's parent was left out.
  EXPECT_EQ(compact(*trace.find("frames")),
            R"([{"key":"fa","tab":"A"},{"key":"fb","tab":"B"},{"key":"fc","tab":"A"},)"
            R"({"key":"fd","parent":"fa","tab":"A"}])");
  EXPECT_EQ(trace.find("stats")->find("dropped")->as_unsigned_integer(), 0u);  // frames are not counted
}

TEST(RecordingResult, OpenerIsRemovedWhenNoTabsAreRecorded) {
  auto r = recorded(R"([{"kind":"tab","data":{"key":7,"opener":"7"}}])");
  EXPECT_EQ(compact(*build_recording_result(r, json("{}")).find("tabs")), R"([{"key":7}])");
}

TEST(RecordingResult, HeaderKeysPassAndStatsAddUp) {
  auto r = recorded(with_base(R"({"kind":"event","data":{"seq":10,"type":"note"}},
                                 {"kind":"event","data":{"seq":9,"type":"note"}},
                                 {"kind":"event","data":{"seq":"8","type":"click","tab":"A"}},
                                 {"kind":"cookie","data":{}},{"kind":"cookie","data":{}},{"kind":"cookie","data":{}})"));
  ASSERT_EQ(r.local_dropped, 3u);
  auto header =
      json(R"({"title":"Book a visit","events":"replaced","stats":{"dropped":2,"substitutions":5}})");
  auto trace = build_recording_result(r, header);
  EXPECT_EQ(compact(*trace.find("stats")),
            R"({"dropped":6,"events":2,"secrets_skipped":0,"substitutions":5})");
  EXPECT_EQ(trace.find("title")->as_string(), "Book a visit");
  // Text identities in byte order: "10" before "9".
  EXPECT_EQ(compact(*trace.find("events")), R"([{"seq":10,"type":"note"},{"seq":9,"type":"note"}])");
  EXPECT_EQ(compact(*trace.find("narration")), "[]");
  EXPECT_EQ(compact(*trace.find("variables")), R"([{"id":"patient"}])");
  EXPECT_EQ(compact(*trace.find("snapshots")), R"([{"id":"s1"}])");

  std::vector<std::string> keys;
  for (const auto& m : trace.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "frames", "narration", "snapshots", "stats", "tabs",
                                            "title", "variables"}));
}

TEST(RecordingResult, HeaderCountsThatAreNotNonNegativeIntegersCountAsZero) {
  auto r = recorded("[]");
  auto trace = build_recording_result(
      r, json(R"({"stats":{"dropped":-3,"substitutions":1.0,"secrets_skipped":"2"}})"));
  EXPECT_EQ(compact(*trace.find("stats")),
            R"({"dropped":0,"events":0,"secrets_skipped":0,"substitutions":0})");
  EXPECT_EQ(
      compact(build_recording_result(r, json("[1]"))),
      R"({"events":[],"frames":[],"narration":[],"snapshots":[],)"
      R"("stats":{"dropped":0,"events":0,"secrets_skipped":0,"substitutions":0},"tabs":[],"variables":[]})");
}

TEST(RecordingResult, FrameTabMapTakesTheLaterFrameOfAKey) {
  auto map = map_frame_tabs(
      json(R"([{"key":"f","tab":"A"},{"key":"f","tab":"B"},{"key":"g","tab":1},{"tab":"C"}])"));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"f", "B"}}));
}

}  // namespace
}  // namespace quorval::chrome_extension
