#include "CaptureModule/platform/frames/Scaler.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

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

Rect scaledArea(const Rect& changed, int sourceWidth, int sourceHeight, const FitRect& fit) {
  if (changed.empty() || sourceWidth <= 0 || sourceHeight <= 0) return {};
  // A frame pixel j of the picture samples the source near j × source / fit, reading that
  // pixel and the next (bilinear), the sample point shifted by at most a pixel: so source pixel
  // s reaches frame pixels within two source pixels of s, plus one frame pixel for rounding.
  auto span = [](int first, int end, int source, int target, int* from, int* to) {
    const double ratio = static_cast<double>(target) / source;
    *from = std::max(static_cast<int>(std::floor((first - 2) * ratio)) - 1, 0);
    *to = std::min(static_cast<int>(std::ceil((end + 2) * ratio)) + 1, target);
  };
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  span(changed.x, changed.x + changed.width, sourceWidth, fit.width, &x0, &x1);
  span(changed.y, changed.y + changed.height, sourceHeight, fit.height, &y0, &y1);
  if (x1 <= x0 || y1 <= y0) return {};
  return {fit.x + x0, fit.y + y0, x1 - x0, y1 - y0};
}

Region scaledArea(const Region& changed, int sourceWidth, int sourceHeight, const FitRect& fit) {
  std::vector<Rect> areas;
  areas.reserve(changed.rects().size());
  for (const Rect& r : changed.rects())
    areas.push_back(scaledArea(r, sourceWidth, sourceHeight, fit));
  return Region(areas);
}

Region scaleAreasInto(const std::uint8_t* source, std::size_t sourceStride, int sourceWidth,
                      int sourceHeight, std::uint8_t* frame, std::size_t frameStride,
                      int frameWidth, int frameHeight, const FitRect& fit, const Region& areas) {
  Region written = areas;
  written.intersect({0, 0, frameWidth, frameHeight});
  // Where the areas reach into the bars (a cursor drawn over them), the bars come back.
  constexpr std::uint32_t kOpaqueBlack = 0xFF000000;
  for (const Rect& r : written.rects()) {
    Region inside(r);
    inside.intersect({fit.x, fit.y, fit.width, fit.height});
    if (inside.contains(r)) continue;
    const int bottom = fit.y + fit.height, right = fit.x + fit.width;
    const Region bars(std::vector<Rect>{
        {r.x, r.y, r.width, std::min(r.y + r.height, fit.y) - r.y},
        {r.x, std::max(r.y, bottom), r.width, r.y + r.height - std::max(r.y, bottom)},
        {r.x, r.y, std::min(r.x + r.width, fit.x) - r.x, r.height},
        {std::max(r.x, right), r.y, r.x + r.width - std::max(r.x, right), r.height}});
    for (const Rect& part : bars.rects())
      libyuv::ARGBRect(frame, static_cast<int>(frameStride), part.x, part.y, part.width,
                       part.height, kOpaqueBlack);
  }
  Region clipped = written;
  clipped.intersect({fit.x, fit.y, fit.width, fit.height});
  // With an even whole-number step in both directions libyuv takes a path whose column
  // clipping differs from its unclipped output; its rows clip exactly, so such areas become
  // whole rows of the picture.
  const bool rowsOnly = sourceWidth % fit.width == 0 && sourceHeight % fit.height == 0 &&
                        (sourceWidth / fit.width) % 2 == 0 && (sourceHeight / fit.height) % 2 == 0;
  if (rowsOnly) {
    std::vector<Rect> rows;
    for (const Rect& r : clipped.rects()) rows.push_back({fit.x, r.y, fit.width, r.height});
    clipped = Region(rows);
  }
  std::uint8_t* target =
      frame + static_cast<std::size_t>(fit.y) * frameStride + static_cast<std::size_t>(fit.x) * 4;
  for (const Rect& r : clipped.rects()) {
    libyuv::ARGBScaleClip(source, static_cast<int>(sourceStride), sourceWidth, sourceHeight,
                          target, static_cast<int>(frameStride), fit.width, fit.height,
                          r.x - fit.x, r.y - fit.y, r.width, r.height, libyuv::kFilterBilinear);
    makeOpaque(frame, frameStride, r.x, r.y, r.width, r.height);
  }
  written.add(clipped);
  return written;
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
