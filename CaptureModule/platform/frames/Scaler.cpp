#include "CaptureModule/platform/frames/Scaler.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

namespace scm::frames {

FitRect fitInside(int sourceWidth, int sourceHeight, int frameWidth, int frameHeight) {
  sourceWidth = std::max(sourceWidth, 1);
  sourceHeight = std::max(sourceHeight, 1);
  FitRect fit{0, 0, frameWidth, frameHeight};
  const long long wide = static_cast<long long>(sourceWidth) * frameHeight;
  const long long tall = static_cast<long long>(frameWidth) * sourceHeight;
  if (wide > tall)  // wider than the frame: full width, bars above and below
    fit.height = static_cast<int>((tall * 2 / sourceWidth + 1) / 2);
  else if (wide < tall)  // narrower: full height, bars left and right
    fit.width = static_cast<int>((wide * 2 / sourceHeight + 1) / 2);
  fit.width = std::clamp(fit.width, 1, std::max(frameWidth, 1));
  fit.height = std::clamp(fit.height, 1, std::max(frameHeight, 1));
  fit.x = (frameWidth - fit.width) / 2;
  fit.y = (frameHeight - fit.height) / 2;
  return fit;
}

void scaleInto(const std::uint8_t* source, std::size_t sourceStride, int sourceWidth,
               int sourceHeight, std::uint8_t* frame, std::size_t frameStride, int frameWidth,
               int frameHeight, const FitRect& fit, bool paintBars) {
  const int stride = static_cast<int>(frameStride);
  constexpr std::uint32_t kOpaqueBlack = 0xFF000000;
  if (paintBars) {
    // Top, bottom, left and right of the picture.
    libyuv::ARGBRect(frame, stride, 0, 0, frameWidth, fit.y, kOpaqueBlack);
    libyuv::ARGBRect(frame, stride, 0, fit.y + fit.height, frameWidth,
                     frameHeight - fit.y - fit.height, kOpaqueBlack);
    libyuv::ARGBRect(frame, stride, 0, fit.y, fit.x, fit.height, kOpaqueBlack);
    libyuv::ARGBRect(frame, stride, fit.x + fit.width, fit.y, frameWidth - fit.x - fit.width,
                     fit.height, kOpaqueBlack);
  }
  std::uint8_t* target =
      frame + static_cast<std::size_t>(fit.y) * frameStride + static_cast<std::size_t>(fit.x) * 4;
  libyuv::ARGBScale(source, static_cast<int>(sourceStride), sourceWidth, sourceHeight, target,
                    stride, fit.width, fit.height, libyuv::kFilterBilinear);
  makeOpaque(frame, frameStride, fit.x, fit.y, fit.width, fit.height);
}

void makeOpaque(std::uint8_t* pixels, std::size_t stride, int x, int y, int width, int height) {
  for (int row = 0; row < height; ++row) {
    // Rows start on 4-byte boundaries (segments are page aligned, strides multiples of 4), so
    // whole pixels are written at once and the loop vectorises.
    auto* p = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::size_t>(y + row) * stride +
                                               static_cast<std::size_t>(x) * 4);
    for (int i = 0; i < width; ++i) p[i] |= 0xFF000000u;
  }
}

}  // namespace scm::frames
