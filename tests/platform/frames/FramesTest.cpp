// The frame path the real backends share: fitting a picture into a frame, black bars, opaque
// alpha, and the cursor blended over the picture.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CaptureModule/platform/frames/CursorImage.h"
#include "CaptureModule/platform/frames/Region.h"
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

// --- Scaling only what changed ------------------------------------------------------------

namespace partial {

using Picture = std::vector<std::uint8_t>;

Picture noise(int width, int height, std::uint32_t seed) {
  Picture p(static_cast<std::size_t>(width) * height * 4);
  for (auto& b : p) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return p;
}

// A cursor of 16 × 16 with partly transparent pixels, at (x, y) of the source.
CursorImage cursorAt(int x, int y) {
  CursorImage cursor;
  cursor.width = cursor.height = 16;
  cursor.hotX = cursor.hotY = 3;
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t alpha = static_cast<std::uint32_t>(i % 5) * 60;
    cursor.pixels.push_back(alpha << 24 | (alpha / 2) << 16 | (alpha / 3) << 8 | (alpha / 4));
  }
  cursor.x = x;
  cursor.y = y;
  cursor.visible = true;
  return cursor;
}

struct Sizes {
  int sourceWidth, sourceHeight, frameWidth, frameHeight;
};

}  // namespace partial

// A frame scaled whole from an older picture, with the cursor over it (partly over a bar),
// brought up to date by scaling only where the picture changed and where the old cursor was,
// is the frame scaled whole from the new picture, byte for byte, for every kind of ratio
// (libyuv takes other paths for some).
TEST(ScalerTest, ScalingTheChangedAreasGivesTheWholeScalesBytes) {
  using namespace partial;
  const Sizes sizes[] = {{1280, 720, 800, 450},  {1280, 720, 640, 360},  {1280, 720, 320, 180},
                         {800, 560, 500, 500},   {640, 360, 1280, 720},  {1024, 768, 1000, 563},
                         {1920, 1080, 1919, 1079}, {333, 777, 1000, 900}, {1280, 720, 1280, 360}};
  for (const Sizes& s : sizes) {
    const FitRect fit = fitInside(s.sourceWidth, s.sourceHeight, s.frameWidth, s.frameHeight);
    const double scale = static_cast<double>(fit.width) / s.sourceWidth;
    const std::size_t sourceStride = static_cast<std::size_t>(s.sourceWidth) * 4;
    const std::size_t frameStride = static_cast<std::size_t>(s.frameWidth) * 4;
    Picture source = noise(s.sourceWidth, s.sourceHeight, 7);
    Picture frame(frameStride * s.frameHeight);
    scaleInto(source.data(), sourceStride, s.sourceWidth, s.sourceHeight, frame.data(),
              frameStride, s.frameWidth, s.frameHeight, fit, true);
    const CursorImage oldCursor = cursorAt(s.sourceWidth / 3, s.sourceHeight - 2);
    oldCursor.draw(frame.data(), frameStride, s.frameWidth, s.frameHeight, scale, fit.x, fit.y);
    const Rect oldCursorArea = oldCursor.area(s.frameWidth, s.frameHeight, scale, fit.x, fit.y);

    // Changes: a pixel, a small block, a strip at the right edge.
    const std::vector<Rect> changes = {{5, 5, 1, 1},
                                       {s.sourceWidth / 2, s.sourceHeight / 3, 37, 23},
                                       {s.sourceWidth - 3, 0, 3, s.sourceHeight / 4}};
    const Picture fresh = noise(s.sourceWidth, s.sourceHeight, 99);
    for (const Rect& r : changes)
      for (int y = r.y; y < r.y + r.height; ++y)
        std::memcpy(&source[(static_cast<std::size_t>(y) * s.sourceWidth + r.x) * 4],
                    &fresh[(static_cast<std::size_t>(y) * s.sourceWidth + r.x) * 4],
                    static_cast<std::size_t>(r.width) * 4);

    Region areas = scaledArea(Region(changes), s.sourceWidth, s.sourceHeight, fit);
    areas.add(oldCursorArea);
    areas.simplify(16, 4096);
    const Region written = scaleAreasInto(source.data(), sourceStride, s.sourceWidth,
                                          s.sourceHeight, frame.data(), frameStride, s.frameWidth,
                                          s.frameHeight, fit, areas);
    const CursorImage newCursor = cursorAt(s.sourceWidth / 3 + 1, s.sourceHeight - 3);
    newCursor.draw(frame.data(), frameStride, s.frameWidth, s.frameHeight, scale, fit.x, fit.y);

    Picture whole(frameStride * s.frameHeight);
    scaleInto(source.data(), sourceStride, s.sourceWidth, s.sourceHeight, whole.data(),
              frameStride, s.frameWidth, s.frameHeight, fit, true);
    newCursor.draw(whole.data(), frameStride, s.frameWidth, s.frameHeight, scale, fit.x, fit.y);
    std::size_t differing = 0, first = whole.size();
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (whole[i] != frame[i]) {
        ++differing;
        first = std::min(first, i);
      }
    EXPECT_EQ(differing, 0u) << "first at pixel (" << first / 4 % s.frameWidth << ", "
                             << first / 4 / s.frameWidth << ") of " << s.sourceWidth << "x" << s.sourceHeight << " into "
                             << s.frameWidth << "x" << s.frameHeight;
    // Only a small part of the frame was scaled again.
    EXPECT_LT(written.area() * 2, static_cast<std::int64_t>(s.frameWidth) * s.frameHeight)
        << s.sourceWidth << "x" << s.sourceHeight << " into " << s.frameWidth << "x"
        << s.frameHeight;
  }
}

TEST(RegionTest, KeepsDisjointRectanglesAndMergesSensibly) {
  Region region(Rect{0, 0, 10, 10});
  region.add(Rect{5, 5, 10, 10});
  EXPECT_EQ(region.area(), 175);
  EXPECT_TRUE(region.contains({0, 0, 10, 10}));
  EXPECT_FALSE(region.contains({0, 0, 15, 15}));
  region.intersect({0, 0, 8, 8});
  EXPECT_EQ(region.area(), 64 - 0 + 0 - 0 - (8 * 8 - 64));
  // Glyphs along a line merge into one box; far apart blocks stay apart.
  Region typed;
  for (int i = 0; i < 20; ++i) typed.add(Rect{100 + i * 9 + 1, 50, 7, 14});
  typed.add(Rect{1000, 700, 20, 20});
  typed.simplify(16, 1024);
  EXPECT_EQ(typed.rects().size(), 2u);
  const Rect line = typed.rects()[0].y == 50 ? typed.rects()[0] : typed.rects()[1];
  EXPECT_EQ(line, (Rect{101, 50, 19 * 9 + 7, 14}));
  // However many pieces, at most `most` remain, covering at least the same pixels, disjoint.
  Region many;
  for (int i = 0; i < 300; ++i) many.add(Rect{(i * 37) % 1900, (i * 53) % 1000, 5, 5});
  Region merged = many;
  merged.simplify(8, 0);
  EXPECT_LE(merged.rects().size(), 8u);
  for (const Rect& r : many.rects()) EXPECT_TRUE(merged.contains(r));
  for (std::size_t i = 0; i < merged.rects().size(); ++i)
    for (std::size_t j = i + 1; j < merged.rects().size(); ++j) {
      Region a(merged.rects()[i]);
      a.intersect(merged.rects()[j]);
      EXPECT_TRUE(a.empty());
    }
}

}  // namespace
}  // namespace scm::frames
