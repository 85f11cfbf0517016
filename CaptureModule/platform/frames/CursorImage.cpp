#include "CaptureModule/platform/frames/CursorImage.h"

#include <algorithm>
#include <cmath>

namespace scm::frames {

void CursorImage::draw(std::uint8_t* frame, std::size_t stride, int frameWidth, int frameHeight,
                       double scale, int offsetX, int offsetY) const {
  if (!visible || width <= 0 || height <= 0) return;
  if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > pixels.size()) return;
  const int left = offsetX + static_cast<int>(std::lround(x * scale)) - hotX;
  const int top = offsetY + static_cast<int>(std::lround(y * scale)) - hotY;
  const int x0 = std::max(left, 0), x1 = std::min(left + width, frameWidth);
  const int y0 = std::max(top, 0), y1 = std::min(top + height, frameHeight);
  for (int row = y0; row < y1; ++row) {
    std::uint8_t* line = frame + static_cast<std::size_t>(row) * stride;
    const std::uint32_t* source = pixels.data() + static_cast<std::size_t>(row - top) * width;
    for (int column = x0; column < x1; ++column) {
      const std::uint32_t s = source[column - left];
      const std::uint32_t alpha = s >> 24;
      if (alpha == 0) continue;
      std::uint8_t* d = line + static_cast<std::size_t>(column) * 4;
      // Premultiplied "over": result = source + destination × (1 − source alpha), clamped
      // for a cursor whose colour exceeds its alpha.
      const std::uint32_t keep = 255 - alpha;
      auto blend = [keep](std::uint32_t over, std::uint8_t under) {
        return static_cast<std::uint8_t>(
            std::min<std::uint32_t>(over + (under * keep + 127) / 255, 255));
      };
      d[0] = blend(s & 0xFF, d[0]);
      d[1] = blend((s >> 8) & 0xFF, d[1]);
      d[2] = blend((s >> 16) & 0xFF, d[2]);
      d[3] = 0xFF;
    }
  }
}

}  // namespace scm::frames
