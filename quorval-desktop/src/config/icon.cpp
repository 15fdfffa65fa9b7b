#include "config/icon.h"

#include <array>

namespace quorval::config {
namespace {

#include "config/brand_icons.inc"

std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

RgbaImage default_window_icon() {
  return RgbaImage{32, 32, std::vector<std::uint8_t>(std::begin(kIcon32Rgba), std::end(kIcon32Rgba))};
}

std::vector<std::string_view> window_icon_pngs() {
  return {bytes(kIcon16Png, sizeof kIcon16Png),  bytes(kIcon24Png, sizeof kIcon24Png),
          bytes(kIcon32Png, sizeof kIcon32Png),  bytes(kIcon48Png, sizeof kIcon48Png),
          bytes(kIcon64Png, sizeof kIcon64Png),  bytes(kIcon128Png, sizeof kIcon128Png),
          bytes(kIcon256Png, sizeof kIcon256Png)};
}

std::string_view tray_icon_png() {
  return bytes(kIcon128Png, sizeof kIcon128Png);
}

}  // namespace quorval::config
