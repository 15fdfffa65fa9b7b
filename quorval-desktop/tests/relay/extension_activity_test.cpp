#include <gtest/gtest.h>

#include "chrome_extension/extension_activity.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::chrome_extension {
namespace {

core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v) throw std::runtime_error("bad JSON in test");
  return std::move(*v);
}

std::string text(const std::optional<core::JsonValue>& v) {
  return v ? core::write_json(*v).value() : "none";
}

core::JsonValue command(std::string_view method, std::string_view params) {
  auto c = core::JsonValue::object();
  c.set("id", "r1");
  c.set("method", method);
  c.set("params", json(params));
  return c;
}

class ActivityRecord : public ::testing::Test {
 protected:
  std::optional<core::JsonValue> record(const core::JsonValue& cmd, const char* reply,
                                        std::string_view phase) {
    std::optional<core::JsonValue> r;
    if (reply) r = json(reply);
    return extension_activity_record(store_, "s1", "g1", cmd, r ? &*r : nullptr, phase);
  }
  ActivityStore store_;
};

TEST_F(ActivityRecord, AnObservationKeepsTheCleanedAddressAndTitleForLaterReplies) {
  auto read = command("page.read", R"({"tab_id":"t1","frame_id":0,"document_id":"d1"})");
  EXPECT_EQ(text(record(read, nullptr, "working")),
            R"({"document_id":"d1","frame_id":0,"method":"page.read","phase":"working","session_id":"s1",)"
            R"("tab_id":"t1","title":"","url":""})");
  EXPECT_EQ(
      text(record(read,
                  R"({"id":"r1","result":{"url":"https://u:p@EHR.example:443/chart?q=1#f","title":"Chart"}})",
                  "ready")),
      R"({"document_id":"d1","frame_id":0,"method":"page.read","phase":"ready","session_id":"s1",)"
      R"("tab_id":"t1","title":"Chart","url":"https://ehr.example/chart"})");
  ASSERT_EQ(store_.entries.size(), 1u);
  ASSERT_TRUE(store_.latest);

  // A reply without address or title, and an error reply, show what was remembered.
  EXPECT_EQ(text(record(read, R"({"id":"r1","result":{}})", "ready")),
            R"({"document_id":"d1","frame_id":0,"method":"page.read","phase":"ready","session_id":"s1",)"
            R"("tab_id":"t1","title":"Chart","url":"https://ehr.example/chart"})");
  EXPECT_EQ(text(record(read, R"({"id":"r1","error":{"message":"x"}})", "error")),
            R"({"document_id":"d1","frame_id":0,"method":"page.read","phase":"error","session_id":"s1",)"
            R"("tab_id":"t1","title":"Chart","url":"https://ehr.example/chart"})");

  // A new document in the same frame replaces the frame's entry.
  record(read, R"({"id":"r1","result":{"document_id":"d2","title":"Labs"}})", "ready");
  ASSERT_EQ(store_.entries.size(), 1u);
  EXPECT_EQ(store_.entries.front().document_id, "d2");
  EXPECT_EQ(store_.latest->title, "Labs");
}

TEST_F(ActivityRecord, NavigationAndActionsForgetEveryObservation) {
  record(command("page.read", R"({"tab_id":"t1","frame_id":0,"document_id":"d1"})"),
         R"({"id":"r1","result":{"title":"Chart"}})", "ready");
  auto act = command("page.act", R"({"tab_id":"t9","frame_id":2,"document_id":"d1"})");
  EXPECT_EQ(
      text(record(act, nullptr, "working")),
      R"({"document_id":null,"frame_id":2,"method":"page.act","phase":"working","session_id":"s1","tab_id":"t9"})");
  EXPECT_TRUE(store_.entries.empty());
  EXPECT_FALSE(store_.latest);
}

TEST_F(ActivityRecord, CommandsWithoutAUsableTargetSendNothing) {
  for (const char* params :
       {R"({"tab_id":"t","frame_id":-1,"document_id":"d"})",
        R"({"tab_id":"t","frame_id":1.5,"document_id":"d"})",
        R"({"tab_id":"t","frame_id":"0","document_id":"d"})",
        R"({"tab_id":7,"frame_id":0,"document_id":"d"})", R"({"tab_id":"t","frame_id":0})"}) {
    EXPECT_FALSE(record(command("page.read", params), R"({"id":"r1","error":{}})", "error")) << params;
  }
  EXPECT_TRUE(store_.entries.empty());
  EXPECT_FALSE(store_.latest);
}

TEST_F(ActivityRecord, TitlesAreCutAtFiveHundredCharactersAndTheStoreKeepsThirtyTwo) {
  std::string title;
  for (int i = 0; i < 600; ++i) title += "\xc3\xa9";
  auto reply = core::JsonValue::object();
  reply.set("id", "r1");
  auto result = core::JsonValue::object();
  result.set("title", title);
  reply.set("result", result);
  auto first = command("page.read", R"({"tab_id":"t","frame_id":0,"document_id":"d"})");
  auto payload = extension_activity_record(store_, "s1", "g1", first, &reply, "ready");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->find("title")->as_string(), title.substr(0, 1000));

  for (int frame = 1; frame <= 33; ++frame) {
    auto c =
        command("page.read", R"({"tab_id":"t","document_id":"d","frame_id":)" + std::to_string(frame) + "}");
    record(c, R"({"id":"r1","result":{"url":"https://ehr.example/"}})", "ready");
  }
  ASSERT_EQ(store_.entries.size(), kMaxActivityEntries);
  EXPECT_EQ(store_.entries.front().frame_id, 2u);
}

TEST(PageAddress, KeepsOnlyWebAddresses) {
  EXPECT_EQ(page_address("https://ehr.example/a/b?c#d"), "https://ehr.example/a/b");
  EXPECT_EQ(page_address("HTTP://EHR.example:80"), "http://ehr.example/");
  for (const char* other :
       {"ftp://ehr.example/", "file:///etc/passwd", "chrome-extension://abc/x", "/relative", ""})
    EXPECT_EQ(page_address(other), "") << other;
}

}  // namespace
}  // namespace quorval::chrome_extension
