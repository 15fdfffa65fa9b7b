#include "core/base64.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/random.h"

namespace quorval::core {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesWithTheStandardPaddedAlphabet) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.bytes)), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, bytes_of(c.bytes));
  }
}

TEST(Base64, DecodingRefusesEveryNonCanonicalText) {
  struct Case {
    const char* text;
    Base64Error error;
  };
  const Case cases[] = {
      {"Zg", Base64Error::bad_length},
      {"Zg=", Base64Error::bad_length},
      {"Zg===", Base64Error::bad_length},
      {"Zm9vYg==\n", Base64Error::bad_length},
      {"Zh==", Base64Error::non_zero_trailing},  // 'h' leaves a set bit after the byte
      {"Zm9=", Base64Error::non_zero_trailing},
      {"QR==", Base64Error::non_zero_trailing},
      {"Z===", Base64Error::bad_padding},
      {"====", Base64Error::bad_padding},
      {"Z=g=", Base64Error::bad_padding},
      {"Zg==Zm8=", Base64Error::bad_padding},  // padding inside the text
      {"Zm9\nYmFy", Base64Error::bad_character},
      {"Zm9 YmFy", Base64Error::bad_character},
      {"Zm9-YmFy", Base64Error::bad_character},  // URL-safe alphabet
      {"Zm9_YmFy", Base64Error::bad_character},
      {"Zm9\xc3\xa9mFy", Base64Error::bad_character},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_FALSE(base64_error_text(r.error()).empty());
  }
  EXPECT_EQ(base64_decode("QQ==").value(), bytes_of("A"));
  // No byte outside the alphabet stands for a digit (a decoder reading them as '+' or '/' would give
  // one byte string many texts).
  for (int c = 0; c < 256; ++c) {
    std::string text = "AAAAAAAA";
    text[4] = static_cast<char>(c);
    if (text[4] == '+' || text[4] == '/' || std::isalnum(c)) continue;
    auto r = base64_decode(text);
    ASSERT_FALSE(r.has_value()) << c;
    EXPECT_EQ(r.error(), c == '=' ? Base64Error::bad_padding : Base64Error::bad_character) << c;
  }
}

TEST(Base64, RoundTripsRandomBytesOfEveryTailLength) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> data(n);
    random_bytes(data);
    auto text = base64_encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data);
  }
}

}  // namespace
}  // namespace quorval::core
