#pragma once
// Puts a source picture into a stream's frame: at 1:1 it is the frame already; otherwise it is
// scaled to fit with its aspect ratio kept, centred, with black bars (libyuv). Frames are
// BGRA with opaque alpha, so the alpha byte the X server leaves undefined is set here. Plain
// functions on memory; any thread.

#include <cstddef>
#include <cstdint>

namespace scm::frames {

struct FitRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FitRect&) const = default;
};

// The largest rectangle of the source's aspect ratio inside the frame, centred; never empty.
FitRect fitInside(int sourceWidth, int sourceHeight, int frameWidth, int frameHeight);

// Scales the source into `fit` of the frame. With `paintBars`, the rest of the frame is
// painted opaque black first (skip it when this frame's bars are already there). The
// picture's alpha is set to 255 afterwards, whatever the source's: the bilinear filter can
// turn 255 into 253 when it enlarges.
void scaleInto(const std::uint8_t* source, std::size_t sourceStride, int sourceWidth,
               int sourceHeight, std::uint8_t* frame, std::size_t frameStride, int frameWidth,
               int frameHeight, const FitRect& fit, bool paintBars);

// Sets the alpha byte of every pixel of the rectangle to 255.
void makeOpaque(std::uint8_t* pixels, std::size_t stride, int x, int y, int width, int height);

}  // namespace scm::frames
