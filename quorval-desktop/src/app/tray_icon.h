#pragma once

// The tray's embedded icon image.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorval::app::tray {

struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t colour_type = 0;  // 6: RGBA
};

// The PNG bytes of the tray icon.
std::string_view tray_icon_png();

// The image's size and pixel format from its header; an error when it is not a PNG image.
std::expected<TrayImage, std::string> decode_tray_icon(std::string_view png);

}  // namespace quorval::app::tray
