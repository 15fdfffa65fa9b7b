#include <gtest/gtest.h>

#include <quorval/bridge_frame.hpp>

namespace quorval::bridge_frame {
namespace {

TEST(BridgeFrame, LengthIsFourLittleEndianBytes) {
  EXPECT_EQ(encode_length(44), (Header{0x2c, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode_length(900000), (Header{0xa0, 0xbb, 0x0d, 0x00}));
  for (std::uint32_t n : {0u, 1u, 255u, 256u, 900000u, 900001u, 0xffffffffu}) {
    EXPECT_EQ(decode_length(encode_length(n)), n);
  }
}

TEST(BridgeFrame, RefusesEmptyAndOversizedBodies) {
  EXPECT_FALSE(header_for(0));
  EXPECT_FALSE(header_for(kMaxLength + 1));
  EXPECT_FALSE(encode_frame(std::string(kMaxLength + 1, ' ')));
  EXPECT_TRUE(header_for(1));
  EXPECT_TRUE(header_for(kMaxLength));
  EXPECT_EQ(encode_frame("{}").value(), std::string("\x02\x00\x00\x00{}", 6));
}

}  // namespace
}  // namespace quorval::bridge_frame
