#include "core/json_writer.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_reader.h"

namespace quorval::core {
namespace {

TEST(JsonWriter, F64IsShortestRoundTripKeepingPointZero) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {10.0, "10.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  }
}

TEST(JsonWriter, F32IsShortestFloatText) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.8f, "0.8"},
      {10.0f, "10.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {16777216.0f, "16777216.0"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  }
}

TEST(JsonWriter, NumberTextsReadBackToTheSameValue) {
  const double doubles[] = {0.1 + 0.2, 1.0 / 3.0, 2.2250738585072014e-308, 123456789012345678.0, -7e22, 4.35};
  for (double d : doubles) EXPECT_EQ(std::strtod(format_f64(d).c_str(), nullptr), d) << format_f64(d);
  const float floats[] = {1.0f / 3.0f, 0.3f, 1e-45f, 8388607.5f, -1.17549435e-38f, 123456.79f};
  for (float f : floats) EXPECT_EQ(std::strtof(format_f32(f).c_str(), nullptr), f) << format_f32(f);
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  const std::string raw("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f \xc3\xa9 \xe2\x80\xa8\0z", 23);
  auto text = write_json(JsonValue(raw));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xc3\xa9 \xe2\x80\xa8\\u0000z\"");
  // What was written reads back as the same string.
  EXPECT_EQ(parse_json(*text)->as_string(), raw);
}

TEST(JsonWriter, InvalidUtf8FailsTheWholeWrite) {
  const std::string bad[] = {"\xff", "ok\xc3", "\xc0\xaf", "\xed\xa0\x80"};
  for (const auto& s : bad) {
    auto as_value = write_json(JsonValue::array({"fine", s}));
    EXPECT_FALSE(as_value.has_value());
    auto as_key = JsonValue::object();
    as_key.set(s, 1);
    EXPECT_FALSE(write_json(as_key).has_value());
  }
}

TEST(JsonWriter, WritesCompactTextInHeldOrder) {
  auto v = parse_json(R"( { "b" : [ 1 , -2 , 3.0 , 3e1 ] , "a" : { "x" : null , "y" : false } } )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_json(*v).value(), R"({"a":{"x":null,"y":false},"b":[1,-2,3.0,30.0]})");

  auto ordered = parse_json(R"({"b":1,"a":2,"b":3})", {.keys = JsonKeys::ordered_with_repeats});
  EXPECT_EQ(write_json(*ordered).value(), R"({"b":1,"a":2,"b":3})");

  JsonWriter w;
  w.begin_object();
  w.key("type");
  w.string("hello");
  w.key("list");
  w.begin_array();
  w.unsigned_integer(18446744073709551615u);
  w.integer(-9223372036854775807 - 1);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("n");
  w.null();
  w.end_object();
  EXPECT_EQ(std::move(w).finish().value(),
            R"({"type":"hello","list":[18446744073709551615,-9223372036854775808,{}],"n":null})");
}

}  // namespace
}  // namespace quorval::core
