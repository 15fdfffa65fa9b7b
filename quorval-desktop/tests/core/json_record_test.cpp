#include "core/json_record.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

// Toy records covering each rule of the engine; real records live with their subsystems.
namespace toy {
namespace core = quorval::core;

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};
inline auto describe_json(std::type_identity<Box>) {
  using core::required_field;
  return core::json_record<Box>("Box", required_field("x", &Box::x), required_field("y", &Box::y),
                                required_field("w", &Box::w), required_field("h", &Box::h));
}

// One of each presence, in an order that exercises the positional counting rules.
struct Item {
  std::string id;                   // required
  std::optional<std::string> name;  // optional: must be given in the positional form
  std::uint64_t count = 0;          // defaulted 75
  bool flag = false;                // required, after a defaulted field
  std::vector<std::string> tags;    // defaulted empty
  std::optional<Box> box;           // defaulted absent
};
inline auto describe_json(std::type_identity<Item>) {
  return core::json_record<Item>(
      "Item", core::required_field("id", &Item::id), core::optional_field("name", &Item::name),
      core::defaulted_field("count", &Item::count, 75), core::required_field("flag", &Item::flag),
      core::defaulted_field("tags", &Item::tags), core::defaulted_field("box", &Item::box));
}

struct U32Box {
  std::uint32_t v = 0;
};
inline auto describe_json(std::type_identity<U32Box>) {
  return core::json_record<U32Box>("U32Box", core::required_field("v", &U32Box::v));
}
struct U64Box {
  std::uint64_t v = 0;
};
inline auto describe_json(std::type_identity<U64Box>) {
  return core::json_record<U64Box>("U64Box", core::required_field("v", &U64Box::v));
}
struct I32Box {
  std::int32_t v = 0;
};
inline auto describe_json(std::type_identity<I32Box>) {
  return core::json_record<I32Box>("I32Box", core::required_field("v", &I32Box::v));
}
struct Numbers {
  float confidence = 0;
  double at = 0;
  std::uint32_t length = 0;
};
inline auto describe_json(std::type_identity<Numbers>) {
  return core::json_record<Numbers>(
      "Numbers", core::defaulted_field("confidence", &Numbers::confidence, 0.8f),
      core::defaulted_field("at", &Numbers::at, 10.0),
      core::defaulted_field<core::JsonIntRange<std::uint32_t, 1, 900000>>("length", &Numbers::length, 1));
}

enum class Phase : std::uint8_t { claimed, dispatched, writing };
inline auto describe_json(std::type_identity<Phase>) {
  return core::json_enum<Phase>("Phase", "claimed", "dispatched", "writing");
}
enum class Capability : std::uint8_t { read, write };
inline auto describe_json(std::type_identity<Capability>) {
  return core::json_enum<Capability>("Capability", "read", "write");
}

struct NodeTarget {
  std::string node_id;
};
struct OcrTarget {
  std::uint64_t block_index = 0;
};
struct PointTarget {
  double x = 0, y = 0;
  std::string hash;
};
struct FocusedTarget {};
inline auto describe_json(std::type_identity<NodeTarget>) {
  return core::json_record<NodeTarget>("Target::Node", core::required_field("node_id", &NodeTarget::node_id));
}
inline auto describe_json(std::type_identity<OcrTarget>) {
  return core::json_record<OcrTarget>("Target::Ocr",
                                      core::required_field("block_index", &OcrTarget::block_index));
}
inline auto describe_json(std::type_identity<PointTarget>) {
  return core::json_record<PointTarget>("Target::Point", core::required_field("x", &PointTarget::x),
                                        core::required_field("y", &PointTarget::y),
                                        core::required_field("hash", &PointTarget::hash));
}
inline auto describe_json(std::type_identity<FocusedTarget>) {
  return core::json_record<FocusedTarget>("Target::Focused");
}
struct Target : std::variant<NodeTarget, OcrTarget, PointTarget, FocusedTarget> {
  using variant::variant;
};
inline auto describe_json(std::type_identity<Target>) {
  return core::json_union<Target>("Target", "type", core::json_tag<NodeTarget>("node"),
                                  core::json_tag<OcrTarget>("ocr"), core::json_tag<PointTarget>("point"),
                                  core::json_tag<FocusedTarget>("focused"));
}

// A frame-like union with a catch-all.
struct Ping {};
struct Cancel {
  std::string task_id;
};
struct Unknown {};
inline auto describe_json(std::type_identity<Ping>) {
  return core::json_record<Ping>("Ping");
}
inline auto describe_json(std::type_identity<Cancel>) {
  return core::json_record<Cancel>("Cancel", core::required_field("task_id", &Cancel::task_id));
}
inline auto describe_json(std::type_identity<Unknown>) {
  return core::json_record<Unknown>("Unknown");
}
struct Frame : std::variant<Ping, Cancel, Unknown> {
  using variant::variant;
};
inline auto describe_json(std::type_identity<Frame>) {
  return core::json_union<Frame>("Frame", "type", core::json_tag<Ping>("ping"),
                                 core::json_tag<Cancel>("cancel"), core::json_other_tag<Unknown>());
}

// Nested records, maps, JSON values, enums and unions together.
struct Envelope {
  Phase phase = Phase::claimed;
  std::optional<Target> target;
  std::map<std::string, std::uint32_t> counts;
  core::JsonValue payload;
  std::vector<Item> items;
  std::optional<std::string> reason;  // left out when absent
};
inline auto describe_json(std::type_identity<Envelope>) {
  return core::json_record<Envelope>(
      "Envelope", core::required_field("phase", &Envelope::phase),
      core::defaulted_field("target", &Envelope::target), core::defaulted_field("counts", &Envelope::counts),
      core::defaulted_field("payload", &Envelope::payload), core::defaulted_field("items", &Envelope::items),
      core::defaulted_field("reason", &Envelope::reason).omitted_when_absent());
}

}  // namespace toy

namespace quorval::core {
namespace {

using toy::Item;

JsonReadOptions ordered() {
  return {.keys = JsonKeys::ordered_with_repeats};
}

template <class T>
std::string error_of(std::string_view text, JsonReadOptions options = {}) {
  auto r = read_json_text<T>(text, options);
  if (r) return "<read>";
  return r.error().message;
}

// Each case: the JSON number, then what a u32, a u64 and an i32 field make of it ("=n" for a value read).
TEST(JsonRecordIntegers, AcceptOnlyPlainIntegersInRange) {
  struct Case {
    const char* number;
    const char* u32;
    const char* u64;
    const char* i32;
  };
  const Case cases[] = {
      {"30", "=30", "=30", "=30"},
      {"0", "=0", "=0", "=0"},
      {"30.0", "invalid type: floating point `30.0`, expected u32",
       "invalid type: floating point `30.0`, expected u64",
       "invalid type: floating point `30.0`, expected i32"},
      {"3e1", "invalid type: floating point `30.0`, expected u32",
       "invalid type: floating point `30.0`, expected u64",
       "invalid type: floating point `30.0`, expected i32"},
      {"-1", "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64", "=-1"},
      {"4294967295", "=4294967295", "=4294967295", "invalid value: integer `4294967295`, expected i32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", "=4294967296",
       "invalid value: integer `4294967296`, expected i32"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32",
       "=18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u32",
       "invalid type: floating point `1.8446744073709552e19`, expected u64",
       "invalid type: floating point `1.8446744073709552e19`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected u32",
       "invalid value: integer `-2147483649`, expected u64",
       "invalid value: integer `-2147483649`, expected i32"},
      {"\"30\"", "invalid type: string \"30\", expected u32", "invalid type: string \"30\", expected u64",
       "invalid type: string \"30\", expected i32"},
      {"null", "invalid type: null, expected u32", "invalid type: null, expected u64",
       "invalid type: null, expected i32"},
      {"true", "invalid type: boolean `true`, expected u32", "invalid type: boolean `true`, expected u64",
       "invalid type: boolean `true`, expected i32"},
  };
  auto outcome = [](auto r) -> std::string {
    if (r) return "=" + std::to_string(r->v);
    return r.error().message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string text = std::string(R"({"v":)") + c.number + "}";
    EXPECT_EQ(outcome(read_json_text<toy::U32Box>(text)), c.u32);
    EXPECT_EQ(outcome(read_json_text<toy::U64Box>(text)), c.u64);
    EXPECT_EQ(outcome(read_json_text<toy::I32Box>(text)), c.i32);
  }
  EXPECT_EQ(read_json_text<toy::I32Box>(R"({"v":-2147483648})")->v, INT32_MIN);
}

TEST(JsonRecordIntegers, RangeNarrowsAField) {
  EXPECT_EQ(read_json_text<toy::Numbers>(R"({"length":900000})")->length, 900000u);
  EXPECT_EQ(error_of<toy::Numbers>(R"({"length":0})"),
            "invalid value: integer `0`, expected u32 from 1 to 900000");
  EXPECT_EQ(error_of<toy::Numbers>(R"({"length":900001})"),
            "invalid value: integer `900001`, expected u32 from 1 to 900000");
}

TEST(JsonRecordFloats, F32IsReadFromTheTextAndF64TakesIntegers) {
  auto one = read_json_text<toy::Numbers>(R"({"confidence":1,"at":10})");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->confidence, 1.0f);
  EXPECT_EQ(one->at, 10.0);
  EXPECT_EQ(read_json_text<toy::Numbers>(R"({"confidence":0.8})")->confidence, 0.8f);
  EXPECT_EQ(read_json_text<toy::Numbers>(R"({"confidence":3.4028235e38})")->confidence,
            std::numeric_limits<float>::max());
  EXPECT_EQ(read_json_text<toy::Numbers>(R"({"confidence":1e-50})")->confidence, 0.0f);
  // Just above the midpoint between 1 and the next float: the nearest double is the midpoint itself,
  // so going through a double would round to 1.
  EXPECT_EQ(read_json_text<toy::Numbers>(R"({"confidence":1.00000005960464478})")->confidence,
            std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(error_of<toy::Numbers>(R"({"confidence":"0.8"})"), "invalid type: string \"0.8\", expected f32");
  EXPECT_EQ(error_of<toy::Numbers>(R"({"at":null})"), "invalid type: null, expected f64");
}

// Beyond the float range the nearest float would be an infinity, which is written as null and could
// never be read back.
TEST(JsonRecordFloats, F32BeyondItsRangeIsRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"confidence":1e39})", "invalid value: floating point `1e39`, expected f32"},
      {R"({"confidence":-1e39})", "invalid value: floating point `-1e39`, expected f32"},
      {R"({"confidence":3.5e38})", "invalid value: floating point `3.5e38`, expected f32"},
      {R"({"confidence":1000000000000000000000000000000000000000})",
       "invalid value: floating point `1e39`, expected f32"},
      {R"({"confidence":1.7976931348623157e308})",
       "invalid value: floating point `1.7976931348623157e308`, expected f32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<toy::Numbers>(c.text), c.message);
  }
  // A value built in memory that is not finite has no JSON form either.
  EXPECT_FALSE(read_json<float>(JsonValue(std::numeric_limits<double>::infinity())).has_value());
}

TEST(JsonRecordObject, AppliesPresenceRules) {
  auto minimal = read_json_text<Item>(R"({"id":"a","flag":false})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message;
  EXPECT_EQ(minimal->id, "a");
  EXPECT_EQ(minimal->name, std::nullopt);
  EXPECT_EQ(minimal->count, 75u);
  EXPECT_TRUE(minimal->tags.empty());
  EXPECT_FALSE(minimal->box.has_value());

  auto full = read_json_text<Item>(
      R"({"id":"","name":null,"count":3,"flag":true,"tags":["x","y"],"box":[1,2,3,4.5],"Id":"other","more":{"a":[1]}})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->id, "");  // an unknown key that differs only in case is skipped
  EXPECT_EQ(full->name, std::nullopt);
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(full->box.has_value());
  EXPECT_EQ(full->box->h, 4.5);
}

TEST(JsonRecordObject, RefusesWithTheFirstProblem) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"flag":true})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `flag`"},
      {R"({"Id":"a","flag":true})", "missing field `id`"},
      {R"({"id":"a","flag":true,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","flag":true,"count":null})", "invalid type: null, expected u64"},
      {R"({"id":"a","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","flag":true,"tags":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","flag":true,"box":{"x":1,"y":2}})", "missing field `w`"},
      {R"({"id":"a","flag":true,"box":[1,2,3]})", "invalid length 3, expected struct Box with 4 elements"},
      {R"({"id":"a","flag":true,"box":"x"})", "invalid type: string \"x\", expected struct Box"},
      // Keys are visited in byte order, so "flag" is met before "id"; missing fields only after.
      {R"({"id":5,"flag":"x"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"("item")", "invalid type: string \"item\", expected struct Item"},
      {R"(null)", "invalid type: null, expected struct Item"},
      {R"(7)", "invalid type: integer `7`, expected struct Item"},
      {R"(true)", "invalid type: boolean `true`, expected struct Item"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Item>(c.text), c.error) << c.text;
  }
}

TEST(JsonRecordObject, FieldGivenTwiceRefusesOnlyWhereRepeatsAreKept) {
  const char* text = R"({"id":"a","flag":true,"id":"b"})";
  EXPECT_EQ(error_of<Item>(text, ordered()), "duplicate field `id`");
  auto last_wins = read_json_text<Item>(text);
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(last_wins->id, "b");
  // Repeated unknown keys are skipped like any unknown key.
  EXPECT_TRUE(read_json_text<Item>(R"({"id":"a","x":1,"flag":true,"x":2})", ordered()).has_value());
  // Nested records are checked too.
  EXPECT_EQ(error_of<Item>(R"({"id":"a","flag":true,"box":{"x":1,"y":2,"w":3,"h":4,"x":5}})", ordered()),
            "duplicate field `x`");
}

TEST(JsonRecordPositional, CountsFieldsByTheirDefaults) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Item with 6 elements"},
      {R"(["a"])", "invalid length 1, expected struct Item with 6 elements"},  // optional still needed
      // count has a default, so the first field out of reach without one is flag, at index 3.
      {R"(["a",null])", "invalid length 3, expected struct Item with 6 elements"},
      {R"(["a",null,5])", "invalid length 3, expected struct Item with 6 elements"},
      {R"(["a",null,5,true])", nullptr},
      {R"(["a","n",5,true,["t"],[1,2,3,4]])", nullptr},
      {R"(["a",null,5,true,[],null,0])", "invalid length 7, expected fewer elements in array"},
      // Elements are read before the length is judged.
      {R"([1,null,5,true,[],null,0])", "invalid type: integer `1`, expected a string"},
      {R"(["a",null,5,"no"])", "invalid type: string \"no\", expected a boolean"},
      {R"(["a",null,null,true])", "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json_text<Item>(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
  }
  auto r = read_json_text<Item>(R"(["a","n",5,true])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 5u);
  EXPECT_TRUE(r->flag);
  EXPECT_TRUE(r->tags.empty());

  EXPECT_EQ(error_of<toy::U32Box>("[]"), "invalid length 0, expected struct U32Box with 1 element");
}

TEST(JsonRecordEnum, ReadsAWordAsStringOrSingleKeyObject) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read as `writing`/`claimed` per text
  };
  const Case cases[] = {
      {R"("claimed")", nullptr},
      {R"({"writing":null})", nullptr},
      {R"("Claimed")", "unknown variant `Claimed`, expected one of `claimed`, `dispatched`, `writing`"},
      {R"("claimed ")", "unknown variant `claimed `, expected one of `claimed`, `dispatched`, `writing`"},
      {R"({"writing":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"writing":null,"claimed":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"done":null})", "unknown variant `done`, expected one of `claimed`, `dispatched`, `writing`"},
      {R"(0)", "invalid type: integer `0`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(["claimed"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json_text<toy::Phase>(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }
  EXPECT_EQ(read_json_text<toy::Phase>(R"({"writing":null})"), toy::Phase::writing);
  EXPECT_EQ(error_of<toy::Capability>(R"("Read")"), "unknown variant `Read`, expected `read` or `write`");
  EXPECT_EQ(write_json(toy::Phase::dispatched).value(), R"("dispatched")");
  EXPECT_FALSE(write_json(static_cast<toy::Phase>(7)).has_value());
}

TEST(JsonRecordUnion, ReadsTaggedObjectsAndArrays) {
  auto node = read_json_text<toy::Target>(R"({"node_id":"n1","type":"node"})", ordered());
  ASSERT_TRUE(node.has_value()) << node.error().message;
  EXPECT_EQ(std::get<toy::NodeTarget>(*node).node_id, "n1");

  auto focused = read_json_text<toy::Target>(R"({"type":"focused","node_id":"n1"})");
  ASSERT_TRUE(focused.has_value());
  EXPECT_TRUE(std::holds_alternative<toy::FocusedTarget>(*focused));

  auto point = read_json_text<toy::Target>(R"(["point",1,2.5,"h"])");
  ASSERT_TRUE(point.has_value()) << point.error().message;
  EXPECT_EQ(std::get<toy::PointTarget>(*point).x, 1.0);
  EXPECT_EQ(std::get<toy::PointTarget>(*point).hash, "h");

  EXPECT_TRUE(read_json_text<toy::Target>(R"(["focused"])").has_value());
}

TEST(JsonRecordUnion, RefusesWithTheRecordTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"("focused")", "invalid type: string \"focused\", expected internally tagged enum Target"},
      {R"(null)", "invalid type: null, expected internally tagged enum Target"},
      {R"({})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"node_id":"n"})", "missing field `type`"},
      {R"({"type":"Node","node_id":"n"})",
       "unknown variant `Node`, expected one of `node`, `ocr`, `point`, `focused`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":"node"})", "missing field `node_id`"},
      {R"({"type":"ocr","block_index":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"type":"ocr","block_index":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["node"])", "invalid length 0, expected struct variant Target::Node with 1 element"},
      {R"(["point",1,2])", "invalid length 2, expected struct variant Target::Point with 3 elements"},
      {R"(["focused",1])", "invalid length 1, expected fewer elements in array"},
      {R"(["node","a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<toy::Target>(c.text), c.error) << c.text;
  }
  EXPECT_EQ(error_of<toy::Target>(R"({"type":"node","node_id":"a","type":"node"})", ordered()),
            "duplicate field `type`");
  EXPECT_EQ(error_of<toy::Target>(R"({"type":"node","node_id":"a","node_id":"b"})", ordered()),
            "duplicate field `node_id`");
}

TEST(JsonRecordUnion, CatchAllTakesEveryOtherWord) {
  struct Case {
    const char* text;
    int index;  // -1: refused
  };
  const Case cases[] = {
      {R"({"type":"ping"})", 0},
      {R"({"type":"ping","task_id":5,"x":{"type":"cancel"}})", 0},
      {R"({"type":"cancel","task_id":"t"})", 1},
      {R"({"type":"cancel"})", -1},
      {R"({"type":"PING"})", 2},
      {R"({"type":"ping "})", 2},
      {R"({"type":"never","task_id":[1,2]})", 2},
      {R"(["never"])", 2},
      {R"(["never",1])", -1},
      {R"(["ping",1])", -1},
      {R"({"x":1})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json_text<toy::Frame>(c.text, ordered());
    if (c.index < 0) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(static_cast<int>(r->index()), c.index);
    }
  }
}

TEST(JsonRecordUnion, WritesTheTagFirst) {
  EXPECT_EQ(write_json(toy::Target{toy::NodeTarget{"n1"}}).value(), R"({"type":"node","node_id":"n1"})");
  EXPECT_EQ(write_json(toy::Target{toy::FocusedTarget{}}).value(), R"({"type":"focused"})");
  EXPECT_EQ(write_json(toy::Target{toy::PointTarget{1, 2, "h"}}).value(),
            R"({"type":"point","x":1.0,"y":2.0,"hash":"h"})");
  EXPECT_FALSE(write_json(toy::Frame{toy::Unknown{}}).has_value());
}

TEST(JsonRecordWrite, WritesEveryFieldInDeclaredOrder) {
  Item item{.id = "a", .count = 75, .flag = true};
  EXPECT_EQ(write_json(item).value(),
            R"({"id":"a","name":null,"count":75,"flag":true,"tags":[],"box":null})");
  item.box = toy::Box{10, 20, 30, 40};
  item.name = "n";
  EXPECT_EQ(
      write_json(item).value(),
      R"({"id":"a","name":"n","count":75,"flag":true,"tags":[],"box":{"x":10.0,"y":20.0,"w":30.0,"h":40.0}})");

  toy::Numbers n{.confidence = 0.8f, .at = std::nan(""), .length = 5};
  EXPECT_EQ(write_json(n).value(), R"({"confidence":0.8,"at":null,"length":5})");
  n.confidence = std::numeric_limits<float>::infinity();
  n.at = 10.0;
  EXPECT_EQ(write_json(n).value(), R"({"confidence":null,"at":10.0,"length":5})");
}

TEST(JsonRecordWrite, InvalidUtf8IsAFailureNotAnException) {
  Item item{.id = "bad\xff", .flag = true};
  auto r = write_json(item);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  toy::Envelope e;
  e.counts["\xc3"] = 1;
  EXPECT_FALSE(write_json(e).has_value());
}

TEST(JsonRecordNested, MapsValuesAndOmittedFields) {
  const char* text =
      R"({"phase":{"dispatched":null},"target":{"type":"ocr","block_index":2},"counts":{"b":1,"a":2,"_":3,"B":4},)"
      R"("payload":{"z":[1,1.0],"y":{"k":1,"k":2}},"items":[["x",null,1,false]]})";
  auto e = read_json_text<toy::Envelope>(text, ordered());
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(e->phase, toy::Phase::dispatched);
  EXPECT_EQ(std::get<toy::OcrTarget>(*e->target).block_index, 2u);
  ASSERT_EQ(e->items.size(), 1u);
  EXPECT_EQ(e->items[0].id, "x");
  // A JSON value field is held canonical even when read from an ordered value.
  EXPECT_TRUE(e->payload.is_canonical());
  EXPECT_EQ(e->payload.find("y")->find("k")->as_unsigned_integer(), 2u);

  EXPECT_EQ(
      write_json(*e).value(),
      R"({"phase":"dispatched","target":{"type":"ocr","block_index":2},"counts":{"B":4,"_":3,"a":2,"b":1},)"
      R"("payload":{"y":{"k":2},"z":[1,1.0]},"items":[{"id":"x","name":null,"count":1,"flag":false,)"
      R"("tags":[],"box":null}]})");
  e->reason = "busy";
  EXPECT_TRUE(write_json(*e)->ends_with(R"(,"reason":"busy"})"));

  auto minimal = read_json_text<toy::Envelope>(R"({"phase":"claimed","target":null})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->target.has_value());
  EXPECT_TRUE(minimal->payload.is_null());
  EXPECT_EQ(error_of<toy::Envelope>(R"({"phase":"claimed","counts":{"a":-1}})"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of<toy::Envelope>(R"({"phase":"claimed","counts":[]})"),
            "invalid type: sequence, expected a map");
}

TEST(JsonRecordWrite, SplicesFieldsIntoAHandWrittenObject) {
  JsonWriter w;
  w.begin_object();
  w.key("type");
  w.string("item");
  write_json_fields(w, Item{.id = "a", .count = 1, .flag = false});
  w.key("after");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(
      std::move(w).finish().value(),
      R"({"type":"item","id":"a","name":null,"count":1,"flag":false,"tags":[],"box":null,"after":true})");
}

TEST(JsonRecordValueForm, SortsKeysOfEveryObject) {
  toy::Envelope e;
  e.phase = toy::Phase::writing;
  e.items.push_back(Item{.id = "i", .flag = true});
  auto v = to_json_value(e);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_json(*v).value(),
            R"({"counts":{},"items":[{"box":null,"count":0,"flag":true,"id":"i","name":null,"tags":[]}],)"
            R"("payload":null,"phase":"writing","target":null})");
}

TEST(JsonRecordRoundTrip, WrittenRecordsReadBackEqual) {
  toy::Envelope e;
  e.phase = toy::Phase::writing;
  e.target = toy::Target{toy::PointTarget{0.1, -3, "\xc3\xa9\n"}};
  e.counts = {{"x", 4294967295u}};
  e.payload = JsonValue::array({1, 2.5, "s", nullptr});
  e.items.push_back(
      Item{.id = "i", .name = "n", .count = 18446744073709551615u, .flag = true, .tags = {"t"}});
  e.reason = "r";
  auto text = write_json(e);
  ASSERT_TRUE(text.has_value());
  auto back = read_json_text<toy::Envelope>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(write_json(*back).value(), *text);
}

}  // namespace
}  // namespace quorval::core
