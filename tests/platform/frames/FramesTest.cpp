// The frame path the real backends share: fitting a picture into a frame, black bars, opaque
// alpha, and the cursor blended over the picture.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CaptureModule/platform/frames/CursorImage.h"
#include "CaptureModule/platform/frames/Scaler.h"

namespace scm::frames {
namespace {

struct FitCase {
  int sourceWidth, sourceHeight, frameWidth, frameHeight;
  FitRect expected;
};

TEST(ScalerTest, FitsThePictureWithItsAspectCentred) {
  const FitCase cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},  // 1:1
      {1920, 1080, 1280, 720, {0, 0, 1280, 720}},    // same aspect
      {320, 240, 640, 360, {80, 0, 480, 360}},       // narrower: bars left and right
      {640, 240, 320, 240, {0, 60, 320, 120}},       // wider: bars above and below
      {1024, 768, 1920, 1080, {240, 0, 1440, 1080}},
      {3, 1000, 100, 100, {49, 0, 1, 100}},  // never empty
      {0, 0, 10, 10, {0, 0, 10, 10}},        // a degenerate source fills the frame
  };
  for (const FitCase& c : cases)
    EXPECT_EQ(fitInside(c.sourceWidth, c.sourceHeight, c.frameWidth, c.frameHeight), c.expected)
        << c.sourceWidth << "x" << c.sourceHeight << " into " << c.frameWidth << "x"
        << c.frameHeight;
}

TEST(ScalerTest, ScalesIntoTheFitWithOpaqueBlackBarsAndOpaquePixels) {
  // A 4 × 2 source of one colour with a zero alpha byte, as the X server leaves it.
  std::vector<std::uint8_t> source(4 * 2 * 4);
  for (std::size_t i = 0; i < source.size(); i += 4) {
    source[i] = 10;
    source[i + 1] = 20;
    source[i + 2] = 30;
    source[i + 3] = 0;
  }
  const int width = 8, height = 8;
  std::vector<std::uint8_t> frame(width * height * 4, 0x55);
  const FitRect fit = fitInside(4, 2, width, height);
  ASSERT_EQ(fit, (FitRect{0, 2, 8, 4}));
  scaleInto(source.data(), 16, 4, 2, frame.data(), width * 4, width, height, fit, true);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = &frame[(y * width + x) * 4];
      const bool inside = y >= 2 && y < 6;
      // libyuv's bilinear filter may round a uniform colour down by one.
      EXPECT_NEAR(p[0], inside ? 10 : 0, 1) << x << "," << y;
      EXPECT_NEAR(p[1], inside ? 20 : 0, 1) << x << "," << y;
      EXPECT_NEAR(p[2], inside ? 30 : 0, 1) << x << "," << y;
      EXPECT_EQ(p[3], 0xFF) << x << "," << y;
    }
}

TEST(CursorImageTest, BlendsPremultipliedOverThePictureAtTheScaledPlaceAndClipsAtTheEdges) {
  // A 2 × 2 cursor with its hotspot at (1, 1): opaque red, half-transparent white, clear, and
  // a colour brighter than its alpha (clamped).
  CursorImage cursor;
  cursor.pixels = {0xFFFF0000u, 0x80808080u, 0x00000000u, 0x40FFFFFFu};
  cursor.width = cursor.height = 2;
  cursor.hotX = cursor.hotY = 1;
  cursor.visible = true;
  cursor.x = 4;
  cursor.y = 2;
  const int width = 6, height = 4;
  std::vector<std::uint8_t> frame(width * height * 4, 100);
  // Source (4, 2) at scale 0.5 is (2, 1), plus the offset (3, 2), less the hotspot (2, 1).
  cursor.draw(frame.data(), width * 4, width, height, 0.5, 1, 1);
  auto at = [&](int x, int y) { return &frame[(y * width + x) * 4]; };
  EXPECT_EQ(at(2, 1)[0], 0);
  EXPECT_EQ(at(2, 1)[2], 255);
  EXPECT_EQ(at(2, 1)[3], 255);
  EXPECT_EQ(at(3, 1)[0], 0x80 + (100 * 0x7F + 127) / 255);
  EXPECT_EQ(at(2, 2)[0], 100);  // clear: untouched, alpha too
  EXPECT_EQ(at(2, 2)[3], 100);
  EXPECT_EQ(at(3, 2)[1], 255);  // clamped
  EXPECT_EQ(at(1, 1)[0], 100);  // outside the cursor

  // Half outside the frame's corner: only what lies inside is drawn.
  std::vector<std::uint8_t> edge(width * height * 4, 100);
  cursor.x = 0;
  cursor.y = 0;
  cursor.draw(edge.data(), width * 4, width, height, 1.0, 0, 0);
  EXPECT_EQ(edge[1], 255);  // the cursor's last pixel lands on (0, 0)
  EXPECT_EQ(edge[4 + 1], 100);
  EXPECT_EQ(edge[width * 4 + 1], 100);
  // An image smaller than its stated size, or a hidden cursor, draws nothing.
  std::vector<std::uint8_t> untouched(width * height * 4, 100);
  cursor.x = 3;
  cursor.y = 2;
  cursor.width = 3;
  cursor.draw(untouched.data(), width * 4, width, height, 1.0, 0, 0);
  cursor.width = 2;
  cursor.visible = false;
  cursor.draw(untouched.data(), width * 4, width, height, 1.0, 0, 0);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(width * height * 4, 100));
}

}  // namespace
}  // namespace scm::frames
