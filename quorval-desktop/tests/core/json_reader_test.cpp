#include "core/json_reader.h"

#include <locale.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "core/json_record.h"
#include "core/json_writer.h"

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

// The lexer underneath stops at a NUL as if the text ended there, so whatever follows one would pass
// unseen. JSON text never holds a raw NUL (inside a string it must be escaped).
TEST(JsonReader, RefusesAnyNulByte) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"{\"type\":\"cancel\",\"task_id\":\"a\"}\0{\"type\":\"revoked\"}"s,
       "parse error at line 1, column 32: invalid JSON text (a NUL byte)"},
      {"{\"type\":\"hb\"}\0garbage\xff"s, "parse error at line 1, column 14: invalid JSON text (a NUL byte)"},
      {"0\0"s, "parse error at line 1, column 2: invalid JSON text (a NUL byte)"},
      {"\0"s, "parse error at line 1, column 1: invalid JSON text (a NUL byte)"},
      {"[1,\n 2]\n\0"s, "parse error at line 3, column 1: invalid JSON text (a NUL byte)"},
      {"\"a\0b\""s, "parse error at line 1, column 3: invalid JSON text (a NUL byte)"},
      {"{\"a\":\n  1\0}"s, "parse error at line 2, column 4: invalid JSON text (a NUL byte)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    for (auto keys : {JsonKeys::sorted_last_wins, JsonKeys::ordered_with_repeats}) {
      auto v = parse_json(c.text, {.keys = keys});
      ASSERT_FALSE(v.has_value()) << ::testing::PrintToString(*v);
      EXPECT_EQ(v.error().message, c.message);
    }
  }
  // An escaped NUL is a character like any other.
  EXPECT_EQ(parse_json(R"("a\u0000b")")->as_string(), "a\0b"s);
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

// A locale whose decimal point is two bytes (U+066B), as GTK sets it from the environment. Only its
// number category matters here; the others are POSIX's, which keeps building it quick.
class JsonUnderPashtoLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "quorval-locale-XXXXXX").string();
    if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
      missing_ = "localedef is not installed";
      return;
    }
    if (!std::filesystem::exists("/usr/share/i18n/locales/ps_AF")) {
      missing_ = "the ps_AF locale source is not installed";
      return;
    }
    if (!mkdtemp(templ.data())) {
      missing_ = "no temporary folder for the locale";
      return;
    }
    dir_ = templ;
    const auto source = dir_ / "ps_AF.src";
    {
      std::ofstream out(source);
      for (const char* category :
           {"LC_CTYPE", "LC_COLLATE", "LC_MONETARY", "LC_TIME", "LC_MESSAGES", "LC_PAPER", "LC_NAME",
            "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"}) {
        out << category << "\ncopy \"POSIX\"\nEND " << category << "\n";
      }
      out << "LC_NUMERIC\ncopy \"ps_AF\"\nEND LC_NUMERIC\n";
    }
    // localedef warns (exit status 1) about the categories POSIX leaves empty; the files are made.
    const std::string command = "localedef -c -i '" + source.string() + "' -f UTF-8 '" +
                                (dir_ / "ps_AF.UTF-8").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    // The only test of this guard: a machine without the locale's sources fails it, never skips it.
    if (!missing_.empty()) FAIL() << missing_ << " (Debian's locales package, in scripts/packages.txt)";
    const char* old_path = getenv("LOCPATH");
    if (old_path) old_locpath_ = old_path;
    setenv("LOCPATH", dir_.c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "ps_AF.UTF-8"), nullptr) << "localedef made no usable locale in " << dir_;
    active_ = true;
    ASSERT_STREQ(localeconv()->decimal_point, "\xd9\xab");
  }

  void TearDown() override {
    if (!active_) return;
    setlocale(LC_ALL, "C");
    if (old_locpath_) {
      setenv("LOCPATH", old_locpath_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }

  static inline std::filesystem::path dir_;
  static inline std::string missing_;
  bool active_ = false;
  std::optional<std::string> old_locpath_;
};

struct F32Box {
  float f = 0;
};
inline auto describe_json(std::type_identity<F32Box>) {
  return json_record<F32Box>("F32Box", required_field("f", &F32Box::f));
}

TEST_F(JsonUnderPashtoLocale, NumbersReadAndWriteAsInTheCLocale) {
  struct Case {
    const char* text;
    double value;
    const char* written;
  };
  const Case cases[] = {
      {"1.5", 1.5, "1.5"},
      {"-2.25", -2.25, "-2.25"},
      {"0.1", 0.1, "0.1"},
      {"-2.5E-3", -2.5e-3, "-0.0025"},
      {"1.5e300", 1.5e300, "1.5e300"},
      {"1e-7", 1e-7, "1e-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    ASSERT_TRUE(v->is_float());
    EXPECT_EQ(v->as_float().value, c.value);
    EXPECT_EQ(v->as_float().text, c.text);
    EXPECT_EQ(write_json(*v).value(), c.written);
  }
  auto object = parse_json(R"({"d":2.25,"i":7,"n":[0.5,-0.75]})");
  ASSERT_TRUE(object.has_value()) << object.error().message;
  EXPECT_EQ(object->find("d")->as_double(), 2.25);
  EXPECT_EQ(write_json(*object).value(), R"({"d":2.25,"i":7,"n":[0.5,-0.75]})");
  EXPECT_EQ(read_json_text<F32Box>(R"({"f":0.8})")->f, 0.8f);
  EXPECT_EQ(write_json(F32Box{0.8f}).value(), R"({"f":0.8})");
  EXPECT_EQ(format_f64(1234.5), "1234.5");
  // Beyond the double range stays refused: the check must not see a number cut at its decimal point.
  EXPECT_FALSE(parse_json("1.5e400").has_value());
  EXPECT_FALSE(parse_json("-1.5e400").has_value());
  // The parse leaves the caller's locale as it found it.
  EXPECT_STREQ(localeconv()->decimal_point, "\xd9\xab");
}

}  // namespace
}  // namespace quorval::core
