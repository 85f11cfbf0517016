// Pixel buffers whose declared size no memory can hold, found by the video frame fuzz target
// (fuzz/corpus/fuzz_video_frame holds the inputs): width × 4 × height past size_t used to
// wrap, so the builder reserved a wrapped size (std::length_error) or appended rows without
// end; a width of 0 with a huge height walked every empty row.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::delivery {
namespace {

TEST(VideoFrameSizeLimitTest, UncountableSizesGiveARecordWithoutPixelData) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t width, height, stride;
  };
  const Case cases[] = {
      {(std::size_t{1} << 62) + 1, std::size_t{1} << 62, 16},  // the row length wraps to 4
      {kMax / 4 + 1, 1, 16},                                   // the row length itself wraps
      {kMax / 8, 3, 64},                                       // only the total wraps
      {kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    auto pixels = std::make_shared<media::PixelBuffer>(
        c.width, c.height, media::kPixelFormat32BGRA, c.stride,
        std::make_shared<std::vector<std::uint8_t>>(64, std::uint8_t{9}));
    auto sample = media::SampleBuffer::makeVideo(pixels, media::makeTime(1, 1), {});
    std::optional<rt::Dictionary> record = getVideoFrame(*sample);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->size(), 9u);
    EXPECT_EQ(*record->at("hasData").get<bool>(), false);
    EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 0);
    EXPECT_TRUE(record->at("pixelData").isNull());
    EXPECT_EQ(*record->at("width").get<std::int64_t>(), static_cast<std::int64_t>(c.width));
    EXPECT_EQ(pixels->lockCount(), 0);
  }
}

TEST(VideoFrameSizeLimitTest, NoRowsAreCountableWhateverTheWidth) {
  // width × 4 wraps, but there is nothing to count: an empty copy, as for any empty frame.
  auto pixels = std::make_shared<media::PixelBuffer>(
      std::numeric_limits<std::size_t>::max() / 3, 0, media::kPixelFormat32BGRA, 4,
      std::make_shared<std::vector<std::uint8_t>>(16));
  auto sample = media::SampleBuffer::makeVideo(pixels, media::makeTime(1, 1), {});
  std::optional<rt::Dictionary> record = getVideoFrame(*sample);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record->at("hasData").get<bool>(), true);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 0);
}

TEST(VideoFrameSizeLimitTest, EmptyRowsAreNotWalked) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  auto pixels = std::make_shared<media::PixelBuffer>(
      0, kMax, media::kPixelFormat32BGRA, 4, std::make_shared<std::vector<std::uint8_t>>(16));
  auto sample = media::SampleBuffer::makeVideo(pixels, media::makeTime(1, 1), {});
  std::optional<rt::Dictionary> record = getVideoFrame(*sample);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record->at("hasData").get<bool>(), true);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 0);
  EXPECT_TRUE(record->at("pixelData").get<rt::Data>()->get()->empty());
}

}  // namespace
}  // namespace scm::delivery
