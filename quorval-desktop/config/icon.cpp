#include "config/icon.h"

#include <algorithm>
#include <cmath>

namespace quorval::config {
namespace {

constexpr std::uint32_t kSize = 32;
constexpr int kSamples = 4;  // per axis, for smooth edges

// The mark: a teal disc carrying a white "Q" ring with a short tail towards the lower right.
enum class Paint { none, disc, ring };

Paint paint_at(double x, double y) {
  const double cx = 16.0, cy = 16.0;
  const double d = std::hypot(x - cx, y - cy);
  if (d > 15.0) return Paint::none;
  if (d >= 6.0 && d <= 9.5) return Paint::ring;
  // The tail: a thick stroke from the ring's lower right outwards.
  const double t = ((x - cx) + (y - cy)) / 2.0;  // distance along the diagonal
  const double off = std::abs((x - cx) - (y - cy)) / std::sqrt(2.0);
  if (t >= 4.5 && t <= 9.0 && off <= 1.8) return Paint::ring;
  return Paint::disc;
}

}  // namespace

RgbaImage default_window_icon() {
  RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (std::uint32_t py = 0; py < kSize; ++py) {
    for (std::uint32_t px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          switch (paint_at(x, y)) {
            case Paint::none:
              continue;
            case Paint::disc:
              r += 0x1f, g += 0x9e, b += 0x8f;
              break;
            case Paint::ring:
              r += 0xf4, g += 0xf7, b += 0xf6;
              break;
          }
          ++covered;
        }
      }
      auto* pixel = &image.rgba[(py * kSize + px) * 4];
      if (covered == 0) continue;
      pixel[0] = static_cast<std::uint8_t>(r / covered);
      pixel[1] = static_cast<std::uint8_t>(g / covered);
      pixel[2] = static_cast<std::uint8_t>(b / covered);
      pixel[3] = static_cast<std::uint8_t>(std::min(255, covered * 255 / (kSamples * kSamples)));
    }
  }
  return image;
}

}  // namespace quorval::config
