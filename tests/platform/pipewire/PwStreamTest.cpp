// PwStream against a producer of our own on a private PipeWire server: what arrives, byte by
// byte, and how the stream ends.

#include <sys/stat.h>

#include "tests/platform/pipewire/PwTestSupport.h"

namespace scm::test {
namespace {

// Every pixel of a 1:1 frame equals the pattern's (alpha opaque), crop origin (cx, cy).
void expectPattern(const media::SampleBufferRef& sample, std::uint32_t pattern,
                   std::uint64_t number, int cx = 0, int cy = 0) {
  ASSERT_TRUE(sample);
  const auto& buffer = *sample->imageBuffer();
  int wrong = 0;
  for (int y = 0; y < static_cast<int>(buffer.height()); ++y)
    for (int x = 0; x < static_cast<int>(buffer.width()); ++x) {
      auto want = harness::pattern::pixel(pattern, harness::PaintMark{number, 0}, x + cx, y + cy);
      if (pixelOf(sample, x, y) != want && ++wrong <= 3)
        ADD_FAILURE() << "pixel " << x << "," << y << " differs";
    }
  EXPECT_EQ(wrong, 0);
}

// Each pixel order and memory type the stream takes arrives as the same BGRA bytes.
struct SourceKind {
  std::uint32_t format;
  bool memPtr;
};
class PipeWireFormats : public PipeWireTest, public ::testing::WithParamInterface<SourceKind> {};

INSTANTIATE_TEST_SUITE_P(, PipeWireFormats,
                         ::testing::Values(SourceKind{SPA_VIDEO_FORMAT_BGRx, false},
                                           SourceKind{SPA_VIDEO_FORMAT_BGRA, false},
                                           SourceKind{SPA_VIDEO_FORMAT_RGBx, false},
                                           SourceKind{SPA_VIDEO_FORMAT_RGBA, false},
                                           SourceKind{SPA_VIDEO_FORMAT_BGRx, true}));

TEST_P(PipeWireFormats, FramesArriveByteExactAtOneToOne) {
  ProducerOptions producer;
  producer.format = GetParam().format;
  producer.memPtr = GetParam().memPtr;
  startProducer(producer);
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->sourceWidth(), 320);
  EXPECT_EQ(stream->sourceHeight(), 240);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto sample = pushAndWait(ProducedFrame::numbered(n), n);
    ASSERT_TRUE(sample) << "empty " << stream->emptyBuffersDropped() << " corrupted " << stream->corruptedBuffersDropped() << " rejected " << stream->buffersRejected() << " replaced " << stream->buffersReplaced();
    EXPECT_EQ(sample->imageBuffer()->width(), 320u);
    EXPECT_EQ(sample->imageBuffer()->height(), 240u);
    EXPECT_EQ(sample->presentationTimeStamp().timescale, 1000000000);
    expectPattern(sample, producer_->options().pattern, n);
  }
  stream->stop();
  EXPECT_EQ(stream->framesDelivered(), 3u);
}

}  // namespace
}  // namespace scm::test
