// The parts of the X11 stream that need no server: fitting a picture into a frame, black bars
// and opaque alpha, and pixel buffers over memory they do not allocate.

#include <gtest/gtest.h>

#include <vector>

#include "CaptureModule/platform/media/PixelBuffer.h"
#include "CaptureModule/platform/x11/Scaler.h"

namespace scm::x11 {
namespace {

struct FitCase {
  int sourceWidth, sourceHeight, frameWidth, frameHeight;
  FitRect expected;
};

TEST(X11ScalerTest, FitsThePictureWithItsAspectCentred) {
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

TEST(X11ScalerTest, ScalesIntoTheFitWithOpaqueBlackBarsAndOpaquePixels) {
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

TEST(PixelBufferMemoryTest, ABufferOverOtherMemoryAddressesItAndKeepsItAlive) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(64 * 4 * 2, 7);
  std::shared_ptr<std::uint8_t> memory(owner, owner->data());
  std::weak_ptr<std::vector<std::uint8_t>> watch = owner;
  owner.reset();
  media::PixelBuffer buffer(64, 2, media::kPixelFormat32BGRA, 256, memory, 512);
  memory.reset();
  EXPECT_FALSE(watch.expired());  // the buffer holds the memory
  EXPECT_EQ(buffer.dataSize(), 512u);
  EXPECT_EQ(buffer.baseAddress(), watch.lock()->data());
  EXPECT_EQ(buffer.mutableBaseAddress(), watch.lock()->data());
  EXPECT_EQ(buffer.storage(), nullptr);
  EXPECT_EQ(buffer.bytesPerRow(), 256u);
  EXPECT_FALSE(buffer.isPlanar());

  media::PixelBuffer empty(64, 2, media::kPixelFormat32BGRA, 256, std::shared_ptr<std::uint8_t>(),
                           512);
  EXPECT_EQ(empty.baseAddress(), nullptr);
  EXPECT_EQ(empty.dataSize(), 0u);
}

}  // namespace
}  // namespace scm::x11
