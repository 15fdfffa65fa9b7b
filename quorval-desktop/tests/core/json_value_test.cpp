#include "core/json_value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_nlohmann.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::core {
namespace {

JsonValue parsed(const char* text, JsonKeys keys = JsonKeys::sorted_last_wins) {
  auto v = parse_json(text, {.keys = keys});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

TEST(JsonEquality, IntegerNeverEqualsFloat) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"30", "3e1", false},
      {"1.0", "1e0", true},  // floats compare by value
      {"0", "-0", true},     // both the integer zero
      {"-1", "-1", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"-1", "18446744073709551615", false},
      {"[1,[2]]", "[1,[2.0]]", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {"{}", "[]", false},
      {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal);
    EXPECT_EQ(json_equal(parsed(c.b), parsed(c.a)), c.equal);
  }
}

TEST(JsonEquality, SignedAndUnsignedCompareByValue) {
  EXPECT_EQ(JsonValue(std::int64_t{5}), JsonValue(std::uint64_t{5}));
  EXPECT_EQ(JsonValue(5), parsed("5"));
  EXPECT_EQ(JsonValue(-5), parsed("-5"));
  EXPECT_NE(JsonValue(5), JsonValue(5.0));
  EXPECT_EQ(JsonValue(5.0), parsed("5.0"));
}

TEST(JsonEquality, OrderedObjectsCompareWhateverTheirKeyOrder) {
  auto ordered = parsed(R"({"b":1,"a":2})", JsonKeys::ordered_with_repeats);
  EXPECT_EQ(ordered, parsed(R"({"a":2,"b":1})"));
  auto repeated = parsed(R"({"a":1,"a":2})", JsonKeys::ordered_with_repeats);
  EXPECT_NE(repeated, parsed(R"({"a":2})"));
  EXPECT_EQ(repeated.canonical(), parsed(R"({"a":2})"));
}

TEST(JsonValueBuilding, SetKeepsKeysUniqueAndSorted) {
  auto o = JsonValue::object();
  o.set("b", 1);
  o.set("a", "x");
  o.set("c", JsonValue::array({true, nullptr}));
  o.set("b", 2.5);
  EXPECT_EQ(write_json(o).value(), R"({"a":"x","b":2.5,"c":[true,null]})");
  EXPECT_TRUE(o.is_canonical());
  EXPECT_EQ(o.find("zz"), nullptr);
  EXPECT_EQ(JsonValue(3).find("a"), nullptr);
}

TEST(JsonNlohmann, RoundTripsKindsAndNumbers) {
  auto v = parsed(R"({"i":-3,"u":18446744073709551615,"f":0.5,"w":2.0,"s":"\u00e9","a":[null,true],"o":{}})");
  auto n = to_nlohmann(v);
  EXPECT_TRUE(n["i"].is_number_integer());
  EXPECT_TRUE(n["u"].is_number_unsigned());
  EXPECT_TRUE(n["w"].is_number_float());
  EXPECT_EQ(from_nlohmann(n), v);
  EXPECT_EQ(from_nlohmann(nlohmann::json::parse(R"({"z":1,"a":1.0})")), parsed(R"({"a":1.0,"z":1})"));
}

}  // namespace
}  // namespace quorval::core
