// Records of frames that say what changed since their stream's previous frame: a recycled
// record buffer that still holds a recent frame of the same run is brought up to date by
// copying only what changed, and every record still holds exactly the frame's bytes, however
// the host keeps and drops its records (one kept past many frames, several at once).

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/platform/capture/FrameInfo.h"
#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::delivery {
namespace {

constexpr std::size_t kWidth = 64, kHeight = 48, kStride = kWidth * 4 + 32;

struct Producer {
  std::uint64_t run = sc::newFrameRun();
  std::uint64_t number = 0;
  std::vector<std::uint8_t> picture = std::vector<std::uint8_t>(kStride * kHeight, 9);
  std::uint32_t seed = 1;

  std::uint8_t next() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  }
  // A frame whose rectangles changed (and says so; `lie`: changes one more pixel unsaid).
  media::SampleBufferRef frame(const std::vector<sys::Rect>& changed, bool lie = false) {
    for (const sys::Rect& r : changed)
      for (int y = static_cast<int>(r.y); y < r.y + r.height; ++y)
        for (int x = static_cast<int>(r.x) * 4; x < (r.x + r.width) * 4; ++x)
          picture[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x)] = next();
    if (lie) picture[40 * kStride + 60 * 4] ^= 0xFF;
    auto storage = std::make_shared<std::vector<std::uint8_t>>(picture);
    auto pixels = std::make_shared<media::PixelBuffer>(kWidth, kHeight, media::kPixelFormat32BGRA,
                                                       kStride, storage);
    auto sample = media::SampleBuffer::makeVideo(pixels, media::makeTime(1, 60),
                                                 media::makeTime(1, 60));
    sample->setAttachments(sc::completeFrameInfo(changed, run, ++number));
    return sample;
  }
  bool holds(const rt::Dictionary& record) const {
    const rt::Bytes& bytes = **record.at("pixelData").get<rt::Data>();
    for (std::size_t y = 0; y < kHeight; ++y)
      if (std::memcmp(bytes.data() + y * kWidth * 4, picture.data() + y * kStride, kWidth * 4))
        return false;
    return true;
  }
};

TEST(VideoFrameRecordChanges, EveryRecordHoldsTheFrameHoweverTheHostKeepsThem) {
  BytePool pool(4);
  Producer producer;
  std::deque<rt::Dictionary> kept;  // the host keeps the last two, and one for long
  std::optional<rt::Dictionary> keptLong;
  const std::vector<std::vector<sys::Rect>> changes = {
      {{0, 0, 64, 48}},                    // the first frame: everything
      {{3, 4, 5, 6}},
      {{60, 40, 4, 8}, {0, 0, 1, 1}},
      {},
      {{10, 10, 30, 2}},
      {{20, 0, 1, 48}},
      {{0, 47, 64, 1}},
  };
  for (int frame = 0; frame < 60; ++frame) {
    auto sample = producer.frame(changes[static_cast<std::size_t>(frame) % changes.size()]);
    auto record = getVideoFrame(*sample, pool);
    ASSERT_TRUE(record);
    ASSERT_TRUE(producer.holds(*record)) << "frame " << frame;
    if (frame == 2) keptLong = *record;  // held across far more frames than are remembered
    if (frame == 40) keptLong.reset();
    kept.push_back(std::move(*record));
    if (kept.size() > 2) kept.pop_front();
  }
}

TEST(VideoFrameRecordChanges, OnlyWhatChangedIsCopiedIntoARecentBuffer) {
  BytePool pool(4);
  Producer producer;
  // The whole first frame, then frames that change one small block and one pixel more
  // unsaid: a record built by copying only what the frame says changed misses that pixel.
  auto first = getVideoFrame(*producer.frame({{0, 0, 64, 48}}), pool);
  ASSERT_TRUE(first && producer.holds(*first));
  first.reset();  // its buffer goes back to the pool, holding frame 1
  auto second = getVideoFrame(*producer.frame({{1, 1, 4, 4}}, true), pool);
  ASSERT_TRUE(second);
  EXPECT_FALSE(producer.holds(*second)) << "the whole frame was copied";
  // A frame of another run (another stream) into the same buffer is copied whole.
  second.reset();
  Producer other;
  auto third = getVideoFrame(*other.frame({{1, 1, 4, 4}}, true), pool);
  ASSERT_TRUE(third);
  EXPECT_TRUE(other.holds(*third));
}

}  // namespace
}  // namespace scm::delivery
