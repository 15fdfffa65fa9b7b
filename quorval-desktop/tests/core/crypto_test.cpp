#include <algorithm>
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/random.h"

namespace quorval::core {
namespace {

TEST(Sha256, GivesLowerCaseHexOfKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::uint8_t zero[] = {0};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(zero)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(RandomIds, UseOnlyAlphanumericsOfTheAskedLength) {
  EXPECT_EQ(random_alphanumeric(0), "");
  auto id = random_alphanumeric(1000);
  EXPECT_EQ(id.size(), 1000u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }));
  EXPECT_NE(random_alphanumeric(32), random_alphanumeric(32));
}

TEST(RandomIds, DrawEveryCharacterEquallyOften) {
  // 256 % 62 == 8: a plain modulo would make the first eight characters ("A" to "H") a quarter more
  // likely than the others, far beyond the noise of this many draws.
  auto sample = random_alphanumeric(62 * 4000);
  std::array<double, 256> count{};
  for (char c : sample) count[static_cast<unsigned char>(c)] += 1;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (char c : alphabet) EXPECT_GT(count[static_cast<unsigned char>(c)], 0) << c;
  double first = 0, rest = 0;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    (i < 8 ? first : rest) += count[static_cast<unsigned char>(alphabet[i])];
  double ratio = (first / 8) / (rest / 54);
  EXPECT_GT(ratio, 0.92);
  EXPECT_LT(ratio, 1.08);
}

TEST(RandomBelow, StaysUnderTheBound) {
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto r = random_below(3);
    EXPECT_LT(r, 3u);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace quorval::core
