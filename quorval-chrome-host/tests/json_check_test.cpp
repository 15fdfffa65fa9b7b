#include "json_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../../quorval-protocol/tests/lone_surrogate_cases.hpp"
#include "nesting_cases.hpp"

namespace quorval::chrome_host {
namespace {

using nesting_cases::nested_arrays;

std::string nested_objects(int depth) {
  std::string out;
  for (int i = 0; i < depth - 1; ++i) out += "{\"a\":";
  out += "{}";
  out += std::string(depth - 1, '}');
  return out;
}

struct Case {
  const char* name;
  std::string text;
  bool valid;
};

class StrictJson : public ::testing::TestWithParam<Case> {};

TEST_P(StrictJson, AcceptsExactlyOneValueUnderTheFrameRules) {
  EXPECT_EQ(is_strict_json(GetParam().text), GetParam().valid) << GetParam().text.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StrictJson,
    ::testing::Values(
        Case{"EmptyObject", "{}", true}, Case{"BareNumber", "1", true}, Case{"NumberThenSpace", "1 ", true},
        Case{"StringThenLineFeed", "\"s\"\n", true},
        Case{"LeadingAndTrailingSpace", " \t\r\n[1]\r\n\t ", true},
        Case{"Literals", "[true,false,null]", true}, Case{"Numbers", "[-0,0.5,1e9,1E+2,-3.25e-7,123]", true},
        Case{"HugeExponentIsStillJson", "1e400", true},
        Case{"EscapesAndSurrogatePair", R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])", true},
        Case{"Utf8Text", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
        Case{"KeysInAnyOrderWithSpace", "{ \"z\" : 1 , \"a\" : [ 2 , 3 ] }", true},
        Case{"DuplicateKeysAreStillOneValue", R"({"a":1,"a":2})", true},
        Case{"Arrays127Deep", nested_arrays(127), true}, Case{"Objects127Deep", nested_objects(127), true},
        Case{"ArraysAtTheSharedLimit", nested_arrays(128), true},
        Case{"ObjectsAtTheSharedLimit", nested_objects(128), true},
        Case{"ArraysOnePastTheLimit", nested_arrays(129), false},
        Case{"ObjectsOnePastTheLimit", nested_objects(129), false}, Case{"Empty", "", false},
        Case{"OnlySpace", "  \n", false}, Case{"TwoObjects", "{}{}", false},
        Case{"TrailingText", "{} x", false}, Case{"TrailingNul", std::string("{}\0", 3), false},
        Case{"VerticalTabIsNotSpace", "{}\v", false}, Case{"UnclosedObject", "{\"a\":1", false},
        Case{"TrailingComma", "[1,]", false}, Case{"MissingColon", R"({"a" 1})", false},
        Case{"NonStringKey", "{1:2}", false}, Case{"LeadingZero", "01", false}, Case{"BarePlus", "+1", false},
        Case{"DotWithoutDigits", "1.", false}, Case{"ExponentWithoutDigits", "1e", false},
        Case{"BadLiteral", "tru", false}, Case{"SingleQuotes", "'a'", false},
        Case{"RawControlInString", "\"a\tb\"", false}, Case{"UnknownEscape", R"("\x")", false},
        Case{"ShortUnicodeEscape", R"("\u12")", false}, Case{"LoneHighSurrogate", R"("\ud800")", true},
        Case{"LoneLowSurrogate", R"("\udc00")", true}, Case{"HighSurrogateThenText", R"("\ud800a")", true},
        Case{"LoneHighSurrogateThenBadEscape", R"("\ud800\u12")", false},
        Case{"InvalidUtf8Byte", "\"\xff\"", false}, Case{"OverlongUtf8", "\"\xc0\xaf\"", false},
        Case{"EncodedSurrogate", "\"\xed\xa0\x80\"", false},
        Case{"AboveUnicodeRange", "\"\xf4\x90\x80\x80\"", false},
        Case{"TruncatedUtf8", "\"\xe2\x82\"", false}, Case{"ByteOrderMark", "\xef\xbb\xbf{}", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Long runs of plain text are skipped in blocks; a special byte must be seen wherever it falls in a block.
TEST(StrictJsonStrings, SpecialBytesAreSeenAtEveryOffset) {
  // Past two rounds of the widest step, and every tail length after them.
  constexpr std::size_t kLength = 140;
  for (std::size_t at = 0; at < kLength; ++at) {
    const std::string before(at, 'a');
    const std::string after(kLength - at, 'b');
    EXPECT_FALSE(is_strict_json("\"" + before + "\x01" + after + "\"")) << at;
    EXPECT_FALSE(is_strict_json("\"" + before + "\x1f" + after + "\"")) << at;
    EXPECT_FALSE(is_strict_json("\"" + before + "\xff" + after + "\"")) << at;
    EXPECT_FALSE(is_strict_json("\"" + before + "\"" + after + "\"")) << at;
    EXPECT_FALSE(is_strict_json("\"" + before + "\\q" + after + "\"")) << at;
    EXPECT_FALSE(is_strict_json("\"" + before + after)) << at;
    EXPECT_TRUE(is_strict_json("\"" + before + "\\\"\x7f \xc3\xa9" + after + "\"")) << at;
  }
  const auto members =
      read_root_members("{\"k\":\"" + std::string(130, 'x') + "\\n" + std::string(9, 'y') + "\"}");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at("k"), std::string(130, 'x') + "\n" + std::string(9, 'y'));
}

TEST(RootMembers, DecodesStringMembersAndMarksOthers) {
  const auto members =
      read_root_members(R"({"t\u006fken":"a\"b\u00e9","n":1,"o":{"token":"inner"},"d":"x","d":"y"})");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at("token"), std::optional<std::string>("a\"b\xc3\xa9"));
  EXPECT_EQ(members->at("n"), std::nullopt);
  EXPECT_EQ(members->at("o"), std::nullopt);
  EXPECT_EQ(members->at("d"), std::optional<std::string>("y"));
  EXPECT_EQ(members->size(), 4u);
}

// Chromium writes a lone surrogate escape when a page's text is cut inside an emoji: the frame passes and
// the escape reads as U+FFFD, as the desktop program reads it.
TEST(StrictJsonStrings, LoneSurrogateEscapesReadAsReplacementCharacter) {
  for (const auto& c : lone_surrogate_cases::cases()) {
    EXPECT_TRUE(is_strict_json(c.body)) << c.body;
    const auto members = read_root_members(c.body);
    ASSERT_TRUE(members) << c.body;
    EXPECT_EQ(members->at("s"), std::optional<std::string>(c.s)) << c.body;
  }
}

TEST(RootMembers, NonObjectRootHasNoMembersAndBadJsonFails) {
  const auto array = read_root_members(R"([{"token":"x"}])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->empty());
  EXPECT_FALSE(read_root_members(R"({"token":"x"} junk)"));
}

}  // namespace
}  // namespace quorval::chrome_host
