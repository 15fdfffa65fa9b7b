// Reading the service's records and frames: one set of rules, whole records or nothing.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/json_reader.h"
#include "worker/device_records.h"
#include "worker/server_frame.h"

namespace quorval::worker {
namespace {

core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::JsonValue();
}

struct RefusalCase {
  const char* text;
  const char* error;  // the reader's message, exactly
};

TEST(DeviceRecords, WelcomeTakesDefaultsAndRefusesBadIntegers) {
  auto ok = core::read_json<Welcome>(json(R"({"protocol":1,"device_id":"d"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->heartbeat_s, 30u);
  EXPECT_FALSE(ok->server_time);

  const RefusalCase cases[] = {
      {R"({"protocol":1})", "missing field `device_id`"},
      {R"({"protocol":1.0,"device_id":"d"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"protocol":-1,"device_id":"d"})", "invalid value: integer `-1`, expected u32"},
      {R"({"protocol":4294967296,"device_id":"d"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol":1,"device_id":"d","heartbeat_s":"30"})", "invalid type: string \"30\", expected u64"},
  };
  for (const auto& c : cases) {
    auto r = core::read_json<Welcome>(json(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(DeviceRecords, ClaimWithoutTaskAndRefusedShapes) {
  for (const char* text : {R"({"task":null})", "{}", "[]"}) {
    auto r = parse_claim_response(json(text));
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_FALSE(r->task) << text;
  }
  const RefusalCase refused[] = {
      {"null", "invalid type: null, expected struct ClaimResponse"},
      {R"("x")", "invalid type: string \"x\", expected struct ClaimResponse"},
      {"[null,null]", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : refused) {
    auto r = parse_claim_response(json(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(DeviceRecords, TaskWithOnlyRequiredFieldsTakesDefaults) {
  auto r = parse_claim_response(
      json(R"({"task":{"id":"t1","kind":"document_ocr","lease_token":"L","x":{"y":1}}})"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->task);
  const DeviceTask& t = *r->task;
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(task_kind_from_word(t.kind), TaskKind::document_ocr);
  EXPECT_EQ(t.lease_ttl_s, 75u);
  EXPECT_TRUE(t.payload.is_null());
  EXPECT_FALSE(t.session_id || t.run_id || t.effect_id || t.bot || t.lease_expires_at || t.created_at);
}

TEST(DeviceRecords, TaskRefusalsRefuseTheWholeClaim) {
  const RefusalCase cases[] = {
      // A nested record that misses a field refuses the claim.
      {R"({"task":{"id":"t","kind":"k","lease_token":"L","bot":{"id":"b"}}})", "missing field `name`"},
      // Key case matters.
      {R"({"task":{"id":"t","Kind":"k","lease_token":"L"}})", "missing field `kind`"},
      {R"({"task":{"id":"t","kind":"k","lease_token":"L","lease_expires_at":5}})",
       "invalid type: integer `5`, expected a string"},
      // Positional: lease_token is the eighth field.
      {R"({"task":["t","k",null,null,null,null,null]})",
       "invalid length 7, expected struct DeviceTask with 11 elements"},
  };
  for (const auto& c : cases) {
    auto r = parse_claim_response(json(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  auto positional =
      parse_claim_response(json(R"({"task":["t","k",null,null,null,{"id":"b","name":"Bo"},{"a":1},"L"]})"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->task->lease_token, "L");
  EXPECT_EQ(positional->task->bot->name, "Bo");
  auto bot_null =
      parse_claim_response(json(R"({"task":{"id":"t","kind":"k","lease_token":"L","bot":null}})"));
  ASSERT_TRUE(bot_null);
  EXPECT_FALSE(bot_null->task->bot);
}

TEST(DeviceRecords, LeaseRenewalAndPollResponse) {
  auto empty = parse_lease_renewal(json("{}"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->cancel_requested);
  EXPECT_FALSE(empty->lease_expires_at);
  EXPECT_FALSE(parse_lease_renewal(json(R"({"cancel_requested":null})")));
  EXPECT_FALSE(parse_lease_renewal(json(R"({"cancel_requested":1})")));
  EXPECT_FALSE(parse_lease_renewal(json(R"({"lease_expires_at":5})")));
  auto null_expiry = parse_lease_renewal(json(R"({"lease_expires_at":null,"cancel_requested":true})"));
  ASSERT_TRUE(null_expiry);
  EXPECT_TRUE(null_expiry->cancel_requested);

  auto poll = parse_poll_response(json(R"({"frames":[1,"x",{"type":"hb"}]})"));
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->frames.size(), 3u);
  EXPECT_FALSE(poll->welcome);
  EXPECT_EQ(poll->heartbeat_s, 30u);
  auto null_frames = parse_poll_response(json(R"({"frames":null})"));
  ASSERT_FALSE(null_frames);
  EXPECT_EQ(null_frames.error().message, "invalid type: null, expected a sequence");
  EXPECT_TRUE(parse_report_reply(json("[1,2]")));
}

TEST(DeviceRecords, TaskPhaseWords) {
  EXPECT_EQ(deserialize_task_phase(R"( "claimed")"), TaskPhase::claimed);
  EXPECT_EQ(deserialize_task_phase(R"({"writing":null})"), TaskPhase::writing);
  const RefusalCase cases[] = {
      {R"("Claimed")", "unknown variant `Claimed`, expected one of `claimed`, `dispatched`, `writing`"},
      {R"("done")", "unknown variant `done`, expected one of `claimed`, `dispatched`, `writing`"},
      {R"({"writing":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"writing":null,"writing":null})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_task_phase(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  EXPECT_EQ(task_phase_word(TaskPhase::dispatched), "dispatched");
}

// ---- server frames ----

TEST(ServerFrames, TagChoosesTheVariantExactly) {
  struct Case {
    const char* text;
    std::size_t index;
  };
  const Case cases[] = {
      {R"({"type":"hb"})", 1},
      {R"({"type":"hb","x":[1,{"type":"revoked"}],"y":null})", 1},
      {R"({"type":"HB"})", 9},
      {R"({"type":"Hb"})", 9},
      {R"({"type":"hb "})", 9},
      {R"({"type":"never_heard_of","kinds":5,"task_id":null})", 9},
      {R"({"kinds":["operator"],"type":"task_available"})", 2},
      {R"(  {"type":"revoked"}  )", 8},
      {R"(["hb"])", 1},
      {R"(["cancel","t1"])", 5},
  };
  for (const auto& c : cases) {
    auto f = parse_server_frame(c.text);
    ASSERT_TRUE(f) << c.text << ": " << f.error().message;
    EXPECT_EQ(f->index(), c.index) << c.text;
  }
}

TEST(ServerFrames, RefusedFrames) {
  const RefusalCase cases[] = {
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":{}})", "invalid type: map, expected variant identifier"},
      {R"({"kinds":[]})", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"type":"hb","type":"hb"})", "duplicate field `type`"},
      {R"("hb")", "invalid type: string \"hb\", expected internally tagged enum ServerFrame"},
      {"[]", "missing field `type`"},
      {R"(["hb",1])", "invalid length 1, expected fewer elements in array"},
      {R"(["whatever",1])", "invalid length 1, expected fewer elements in array"},
      {R"({"type":"welcome","protocol":1})", "missing field `device_id`"},
      {R"({"type":"welcome","protocol":1,"device_id":"d","heartbeat_s":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"welcome","protocol":1,"device_id":"d","heartbeat_s":5.5})",
       "invalid type: floating point `5.5`, expected u64"},
      {R"({"type":"task_available","kinds":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"task_available","kinds":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"cancel"})", "missing field `task_id`"},
      {R"({"type":"cancel","task_id":"a","task_id":"b"})", "duplicate field `task_id`"},
      {R"({"type":"attach_extension","session_id":"s","path":"/p"})", "missing field `ticket`"},
      {R"({"type":"attach_extension","session_id":"s","ticket":"t","path":"/p","owner":{"bot_id":"b"}})",
       "missing field `bot_name`"},
      {R"({"type":"notify","title":"T","body":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto f = parse_server_frame(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().message, c.error) << c.text;
  }
  // Anything after the frame but white space refuses it; the exact message is the reader's.
  EXPECT_FALSE(parse_server_frame(R"({"type":"hb"} {"type":"hb"})"));
  EXPECT_FALSE(parse_server_frame(R"({"type":"hb"}x)"));
  std::string deep = R"({"type":"hb","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(parse_server_frame(deep));
  std::string deepest_allowed = R"({"type":"hb","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_server_frame(deepest_allowed));
}

TEST(ServerFrames, VariantFieldsAndDefaults) {
  auto welcome = parse_server_frame(R"({"device_id":"d","protocol":1,"type":"welcome"})");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(std::get<Welcome>(*welcome), (Welcome{1, "d", 30, std::nullopt}));

  auto attach = parse_server_frame(
      R"({"type":"attach_extension","session_id":"s","ticket":"t","path":"/p","owner":null})");
  ASSERT_TRUE(attach);
  const auto& a = std::get<AttachExtension>(*attach);
  EXPECT_FALSE(a.allow_navigation);
  EXPECT_TRUE(a.origins.empty());
  EXPECT_FALSE(a.run_id || a.task_profile || a.mode || a.owner);

  auto owned = parse_server_frame(
      R"({"type":"attach_extension","session_id":"s","ticket":"t","path":"/p","owner":{"type":"x","bot_id":"b","bot_name":"Bo"}})");
  ASSERT_TRUE(owned);
  EXPECT_EQ(std::get<AttachExtension>(*owned).owner, (Owner{"b", "Bo"}));

  auto notify = parse_server_frame(R"({"type":"notify","title":"T"})");
  ASSERT_TRUE(notify);
  EXPECT_EQ(std::get<NotifyFrame>(*notify), (NotifyFrame{"T", "", std::nullopt, std::nullopt}));

  auto available = parse_server_frame(R"({"type":"task_available"})");
  ASSERT_TRUE(available);
  EXPECT_TRUE(std::get<frame::TaskAvailable>(*available).kinds.empty());
}

}  // namespace
}  // namespace quorval::worker
