#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorval::config {

// An 8-bit RGBA image, rows top to bottom, 4 bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Every icon comes from one drawing (packaging/linux/icons/ai.quorval.desktop.svg), rendered by
// packaging/linux/icons/make-icons.sh into the package's sizes and into brand_icons.inc.

// The icon of every window that has none of its own: 32 x 32, the mark on a transparent field.
RgbaImage default_window_icon();

// The same mark as PNG images, 16 to 256 pixels square, for the window manager to pick from.
std::vector<std::string_view> window_icon_pngs();

// The tray's image: the mark as a 128 x 128 RGBA PNG.
std::string_view tray_icon_png();

}  // namespace quorval::config
