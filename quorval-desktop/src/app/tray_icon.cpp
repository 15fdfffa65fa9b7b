#include "app/tray_icon.h"

#include <cstdint>

#include "config/icon.h"

namespace quorval::app::tray {
namespace {

std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::string_view tray_icon_png() {
  // The same mark as the window, the page and the package.
  return config::tray_icon_png();
}

std::expected<TrayImage, std::string> decode_tray_icon(std::string_view png) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  // Signature, then the IHDR chunk: length, type, width, height, bit depth, colour type.
  if (png.size() < 8 + 8 + 13 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") {
    return std::unexpected("the tray icon is not a PNG image");
  }
  const auto* ihdr = reinterpret_cast<const std::uint8_t*>(png.data()) + 16;
  TrayImage image{big_endian(ihdr), big_endian(ihdr + 4), ihdr[8], ihdr[9]};
  if (image.width == 0 || image.height == 0) return std::unexpected("the tray icon has no pixels");
  return image;
}

}  // namespace quorval::app::tray
