/*
 * Checks the dictionary that getAudioData makes of hand-built samples. The two helpers supply a
 * fixed stream description and wrap the given buffers in a sample, so most tests vary just the
 * buffers and the frame count. One filled buffer is reported with its size, while a sample lacking
 * a stream description gives no record at all.
 */
#include "CaptureModule/delivery/AudioBufferRecord.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::delivery {
namespace {

// Interleaved 32-bit stereo: a frame is 2 channels of 4 bytes, hence 8, and a packet is one frame.
media::AudioStreamBasicDescription stereoFloat() {
  media::AudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mFormatID = media::kAudioFormatLinearPCM;
  d.mChannelsPerFrame = 2;
  d.mBitsPerChannel = 32;
  d.mBytesPerFrame = 8;
  d.mFramesPerPacket = 1;
  d.mBytesPerPacket = 8;
  return d;
}

// The start time is (96000 * 7 + 24000) / 96000 = 7.25 seconds, in a timescale other than the
// sample rate, so mixing up the two would show.
media::SampleBufferRef audioSample(std::vector<rt::Data> buffers, std::int64_t frames) {
  auto format = std::make_shared<media::FormatDescription>(stereoFloat());
  return media::SampleBuffer::makeAudio(format, frames, std::move(buffers),
                                        media::makeTime(96000 * 7 + 24000, 96000),
                                        media::makeTime(frames, 48000));
}

TEST(AudioBufferRecord, InterleavedBufferIsDescribedInFull) {
  auto record = getAudioData(*audioSample({std::make_shared<rt::Bytes>(512)}, 64));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 10u);
  EXPECT_EQ(*record->at("hasData").get<bool>(), true);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 512);
  // The linear PCM code: the characters lpcm read as one big-endian number.
  EXPECT_EQ(*record->at("format").get<std::uint64_t>(), 1819304813u);
  EXPECT_EQ(*record->at("channels").get<std::uint64_t>(), 2u);
  EXPECT_EQ(*record->at("bitsPerChannel").get<std::uint64_t>(), 32u);
  EXPECT_EQ(*record->at("bytesPerFrame").get<std::uint64_t>(), 8u);
  EXPECT_EQ(*record->at("framesPerPacket").get<std::uint64_t>(), 1u);
  EXPECT_EQ(*record->at("sampleRate").get<double>(), 48000.0);
  EXPECT_EQ(*record->at("numSamples").get<std::int64_t>(), 64);
  EXPECT_DOUBLE_EQ(*record->at("timestamp").get<double>(), 7.25);  // absolute
}

TEST(AudioBufferRecord, OneBufferPerChannelReportsNoData) {
  // Each channel has its own 256 bytes, 64 frames of 4, yet the size reported is 0 and not 512.
  auto record = getAudioData(
      *audioSample({std::make_shared<rt::Bytes>(256), std::make_shared<rt::Bytes>(256)}, 64));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 10u);
  EXPECT_EQ(*record->at("hasData").get<bool>(), false);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 0);
  EXPECT_EQ(*record->at("channels").get<std::uint64_t>(), 2u);
  EXPECT_EQ(*record->at("numSamples").get<std::int64_t>(), 64);
}

TEST(AudioBufferRecord, EmptyBufferReportsNoData) {
  auto record = getAudioData(*audioSample({std::make_shared<rt::Bytes>()}, 0));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->at("hasData").get<bool>(), false);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 0);
}

TEST(AudioBufferRecord, SampleWithoutStreamDescriptionGivesNoRecord) {
  auto pixels = std::make_shared<media::PixelBuffer>(
      2, 2, media::kPixelFormat32BGRA, 8, std::make_shared<std::vector<std::uint8_t>>(16));
  auto video = media::SampleBuffer::makeVideo(pixels, media::makeTime(1, 1), media::makeTime(1, 60));
  EXPECT_FALSE(getAudioData(*video));

  auto notAudio = std::make_shared<media::FormatDescription>();
  // This sample has bytes and frames, but its format was built without a stream description.
  auto odd = media::SampleBuffer::makeAudio(notAudio, 4, {std::make_shared<rt::Bytes>(32)},
                                            media::makeTime(1, 1), media::makeTime(4, 48000));
  EXPECT_FALSE(getAudioData(*odd));
}

}  // namespace
}  // namespace scm::delivery
