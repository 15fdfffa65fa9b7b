#include "core/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace quorval::core {
namespace {

std::string nested(const std::string& open, const std::string& close, std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, KeepsIntegersApartFromFloats) {
  struct Case {
    const char* text;
    JsonKind kind;
    bool negative;
    const char* float_text;
  };
  const Case cases[] = {
      {"30", JsonKind::integer, false, nullptr},
      {"-0", JsonKind::integer, false, nullptr},
      {"-1", JsonKind::integer, true, nullptr},
      {"18446744073709551615", JsonKind::integer, false, nullptr},
      {"-9223372036854775808", JsonKind::integer, true, nullptr},
      {"30.0", JsonKind::floating, false, "30.0"},
      {"3e1", JsonKind::floating, false, "3e1"},
      {"-2.5E-3", JsonKind::floating, false, "-2.5E-3"},
      // Beyond the 64-bit integer range: kept as floats, so integer fields refuse them.
      {"18446744073709551616", JsonKind::floating, false, "18446744073709551616"},
      {"-9223372036854775809", JsonKind::floating, false, "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->kind(), c.kind);
    if (c.kind == JsonKind::integer) {
      EXPECT_EQ(v->is_negative_integer(), c.negative);
    }
    if (c.float_text) {
      EXPECT_EQ(v->as_float().text, c.float_text);
    }
  }
  EXPECT_EQ(parse_json("18446744073709551615")->as_unsigned_integer(), 18446744073709551615u);
  EXPECT_EQ(parse_json("-9223372036854775808")->as_negative_integer(), INT64_MIN);
}

TEST(JsonReader, RefusesMalformedText) {
  const char* bad[] = {
      "",      "   ",   "{} x",     "{}{}",   "[1,]",           "{\"a\":1,}", "01",
      "1.",    ".5",    "+1",       "NaN",    "Infinity",       "1e400",      "-1e400",
      "'a'",   "{a:1}", "[1] // c", "/*c*/1", "\xEF\xBB\xBF{}", "tru",        "\"a\nb\"",
      "[1 2]",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto v = parse_json(text);
    EXPECT_FALSE(v.has_value());
    if (!v) {
      EXPECT_FALSE(v.error().message.empty());
    }
  }
  EXPECT_TRUE(parse_json(" \t\r\n{\"a\":[1,2]} \n").has_value());
}

TEST(JsonReader, RefusesInvalidUtf8InsideAndOutsideStrings) {
  const char* bad[] = {
      "\"\xff\"",              // not a UTF-8 byte
      "\"\xc3\"",              // cut short
      "\"\xc0\xaf\"",          // overlong
      "\"\xed\xa0\x80\"",      // encoded surrogate
      "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
      "\"\\ud800\"",           // escaped lone surrogate
      "\"\\udc00x\"",          // escaped lone trailing surrogate
      "[\xff]",
      "{\"\xff\":1}",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_json(text).has_value());
  }
  auto ok = parse_json("\"\xc3\xa9\\u00e9\\ud83d\\ude00\\u0000\"");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->as_string(), std::string("\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\0", 9));
}

TEST(JsonReader, DepthLimitCountsTheOutermostLevel) {
  EXPECT_TRUE(parse_json(nested("[", "]", 127)).has_value());
  EXPECT_FALSE(parse_json(nested("[", "]", 128)).has_value());
  EXPECT_TRUE(parse_json(nested("{\"a\":", "}", 127)).has_value());
  EXPECT_FALSE(parse_json(nested("{\"a\":", "}", 128)).has_value());
  EXPECT_FALSE(parse_json(nested("[{\"a\":", "}]", 64)).has_value());  // 128 levels, mixed

  JsonReadOptions two{.max_depth = 2};
  EXPECT_TRUE(parse_json("[[1],{}]", two).has_value());
  EXPECT_FALSE(parse_json("[[[1]]]", two).has_value());
}

TEST(JsonReader, SortedModeKeepsTheLastOfRepeatedKeysInByteOrder) {
  auto v = parse_json(R"({"b":1,"a":2,"\u00e9":0,"B":4,"b":3,"_":5})");
  ASSERT_TRUE(v.has_value());
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 5u);
  const char* keys[] = {"B", "_", "a", "b", "\xc3\xa9"};
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].key, keys[i]);
  EXPECT_EQ(v->find("b")->as_unsigned_integer(), 3u);
  EXPECT_TRUE(v->is_canonical());
}

TEST(JsonReader, OrderedModeKeepsKeysAsMetWithRepeats) {
  auto v = parse_json(R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":3})", {.keys = JsonKeys::ordered_with_repeats});
  ASSERT_TRUE(v.has_value());
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[1].value.size(), 3u);
  EXPECT_EQ(v->find("b")->as_unsigned_integer(), 1u);  // find gives the first
  EXPECT_FALSE(v->is_canonical());

  auto c = v->canonical();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.members()[0].key, "a");
  EXPECT_EQ(c.find("b")->as_unsigned_integer(), 3u);
  EXPECT_EQ(c.find("a")->find("y")->as_unsigned_integer(), 3u);
}

TEST(JsonUtf8, ValidatesWellFormedness) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  const char* bad[] = {"\x80",         "\xc1\xbf",         "\xe0\x9f\xbf",
                       "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf5\x80\x80\x80",
                       "\xe2\x82",     "\xc3\x28"};
  for (const char* s : bad) EXPECT_FALSE(is_valid_utf8(s)) << s;
}

}  // namespace
}  // namespace quorval::core
