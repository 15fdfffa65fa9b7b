#include "core/unicode.h"

#include <gtest/gtest.h>

namespace quorval::core {
namespace {

TEST(Unicode, LowerCasesFully) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},  // ÀÉÎ
      {"\xc4\xb0", "i\xcc\x87"},                                 // İ becomes i + combining dot
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ: final sigma
      {"\xe1\xba\x9e", "\xc3\x9f"},                              // capital sharp s
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  EXPECT_EQ(to_lower("A\xff"
                     "B\xc3"),
            "a\xff"
            "b\xc3");  // ill-formed bytes are kept
}

TEST(Unicode, WhiteSpaceFollowsTheProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00a0', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'0', U'\u200b', U'\ufeff', U'\u0000'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(trim_white_space("\xe3\x80\x80 a b\xc2\xa0\n"), "a b");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                             "a"),
            "\xe2\x80\x8b"
            "a");  // zero-width space stays
  EXPECT_TRUE(is_blank(" \t\xe3\x80\x80"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Unicode, CountsAndCutsByCharacters) {
  const std::string text = "a\xf0\x9f\x98\x80\xc3\xa9z";  // a 😀 é z: 1 + 4 + 2 + 1 bytes
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 2), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(truncate_chars(text, 9), text);
  struct Case {
    std::size_t max_bytes;
    std::string out;
  };
  const Case cases[] = {{0, ""},
                        {1, "a"},
                        {4, "a"},
                        {5, "a\xf0\x9f\x98\x80"},
                        {6, "a\xf0\x9f\x98\x80"},
                        {7, "a\xf0\x9f\x98\x80\xc3\xa9"},
                        {100, text}};
  for (const auto& c : cases) EXPECT_EQ(truncate_bytes(text, c.max_bytes), c.out) << c.max_bytes;
  // Ill-formed bytes count as characters and are kept, never split further.
  EXPECT_EQ(char_count("a\xff"
                       "b"),
            3u);
  EXPECT_EQ(truncate_chars("a\xff"
                           "b",
                           2),
            "a\xff");
}

}  // namespace

// The one well-formedness rule every reader of text shares; the lossy repair replaces exactly what it
// refuses.
TEST(Unicode, ValidatorRefusesOverlongsSurrogatesValuesPastTheLastAndCutOffSequences) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  for (const auto& c : {
           Case{"", true},
           Case{"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
           Case{std::string_view("nul \0 inside", 12), true},
           Case{"\xc2\x80", true},          // U+0080, the first two-byte character
           Case{"\xe0\xa0\x80", true},      // U+0800
           Case{"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
           Case{"\xee\x80\x80", true},      // U+E000, just above them
           Case{"\xef\xbf\xbf", true},      // U+FFFF, a noncharacter, is still a character
           Case{"\xf0\x90\x80\x80", true},  // U+10000
           Case{"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
           Case{"\x80", false},              // a continuation byte alone
           Case{"\xc0\x80", false},          // overlong NUL
           Case{"\xc1\xbf", false},          // overlong two-byte
           Case{"\xe0\x9f\xbf", false},      // overlong three-byte
           Case{"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
           Case{"\xed\xa0\x80", false},      // U+D800, a surrogate
           Case{"\xed\xbf\xbf", false},      // U+DFFF
           Case{"\xf4\x90\x80\x80", false},  // U+110000, past the last
           Case{"\xf5\x80\x80\x80", false},  // a lead byte past the last
           Case{"\xff", false},
           Case{"\xe2\x82", false},          // cut off at the end
           Case{"\xe2\x82 x", false},        // cut off before more text
           Case{"\xc3\x28", false},          // a lead byte without its continuation
       }) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(to_utf8_lossy(c.bytes) == c.bytes, c.valid);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes)));
  }
}

// One replacement character for each ill-formed sequence, and well-formed characters around it kept.
TEST(Unicode, LossyRepairReplacesOnlyTheIllFormedBytes) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : {Case{"M\xc3\xbcller\xff", "M\xc3\xbcller\xef\xbf\xbd"},
                        Case{"caf\xe9 ok", "caf\xef\xbf\xbd ok"},
                        Case{"\xe2\x82", "\xef\xbf\xbd"},  // a cut-off character is one replacement
                        Case{"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
                        Case{"plain", "plain"}}) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
  }
}

}  // namespace quorval::core
