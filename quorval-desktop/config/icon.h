#pragma once

#include <cstdint>
#include <vector>

namespace quorval::config {

// An 8-bit RGBA image, rows top to bottom, 4 bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The icon of every window that has none of its own: 32 x 32, a round mark on a transparent field.
RgbaImage default_window_icon();

}  // namespace quorval::config
