/*
 * Exercises the media containers: sample buffers that hand out audio lists and make retimed
 * copies, and pixel buffers with one or more planes. Three small builders supply bytes, PCM
 * formats and BGRA images whose sizes agree with each other. Much of the checking is by pointer,
 * because lists and copies are expected to refer to the original data instead of duplicating it.
 * The failure cases also check that outputs stay empty.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureModule/platform/media/PixelBuffer.h"
#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::media {
namespace {

rt::Data bytes(std::size_t n, std::uint8_t fill = 7) {
  return std::make_shared<const rt::Bytes>(n, fill);
}

// An interleaved frame holds a sample for each channel, a non-interleaved one a single sample per
// buffer. For 32-bit stereo that is 4 * 2 = 8 bytes against 4, so 64 frames take one buffer of 512
// bytes or two of 256.
FormatDescriptionRef pcmFormat(std::uint32_t channels, bool interleaved) {
  AudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 32;
  d.mBytesPerFrame = interleaved ? 4 * channels : 4;
  d.mFramesPerPacket = 1;
  return std::make_shared<const FormatDescription>(d);
}

// stride is the row length in bytes and may exceed width * 4; the storage is sized by the stride
// so that padded rows fit.
PixelBufferRef bgraBuffer(std::size_t width, std::size_t height, std::size_t stride) {
  return std::make_shared<PixelBuffer>(
      width, height, kPixelFormat32BGRA, stride,
      std::make_shared<std::vector<std::uint8_t>>(height * stride, 0x55));
}

TEST(SampleBufferAudioListTest, OneInterleavedBufferFillsTheOneEntryList) {
  auto data = bytes(512);
  auto sample = SampleBuffer::makeAudio(pcmFormat(2, true), 64, {data}, makeTime(1, 48000),
                                        makeTime(64, 48000));
  AudioBufferList list{};
  BlockBufferRef block;
  ASSERT_EQ(sample->getAudioBufferListWithRetainedBlockBuffer(nullptr, &list, sizeof(list), 0,
                                                              &block),
            kNoErr);
  EXPECT_EQ(list.mNumberBuffers, 1u);
  EXPECT_EQ(list.mBuffers[0].mNumberChannels, 2u);
  EXPECT_EQ(list.mBuffers[0].mDataByteSize, 512u);
  // The list points into the sample's own bytes, which is why the caller needs the block buffer to
  // keep them alive.
  EXPECT_EQ(list.mBuffers[0].mData, data->data());

  // The block buffer keeps the bytes alive after the sample is gone.
  ASSERT_TRUE(block);
  // Drops the sample and the local reference, leaving the block buffer as the owner the test still
  // holds.
  sample.reset();
  data.reset();
  ASSERT_EQ(block->buffers().size(), 1u);
  EXPECT_EQ(block->buffers()[0]->data(), list.mBuffers[0].mData);
  EXPECT_EQ(block->buffers()[0]->size(), 512u);
}

// A buffer layout and a claimed list size, with the status that the request must fail with.
struct ListFailureCase {
  const char* name;
  std::vector<rt::Data> buffers;
  std::size_t listSize;
  std::int32_t status;
};

class SampleBufferAudioListFailureTest : public ::testing::TestWithParam<ListFailureCase> {};

TEST_P(SampleBufferAudioListFailureTest, ReportsStatusAndRetainsNothing) {
  const auto& c = GetParam();
  // Built through the constructor, with no image and any number of audio buffers, so that a sample
  // without data can be made too.
  auto sample = std::make_shared<SampleBuffer>(nullptr, pcmFormat(2, false), 64, c.buffers,
                                               SampleTimingInfo{});
  // Zeroed first, so a count of 0 after the call shows that the failure left no entries behind.
  AudioBufferList list{};
  BlockBufferRef block;
  EXPECT_EQ(sample->getAudioBufferListWithRetainedBlockBuffer(nullptr, &list, c.listSize, 0,
                                                              &block),
            c.status);
  EXPECT_FALSE(block);
  EXPECT_EQ(list.mNumberBuffers, 0u);
}

// AudioBufferList has room for one entry, so two channel buffers don't fit into its plain size.
// The second case offers just four bytes, too few even for a single buffer, and the third has
// nothing to list.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SampleBufferAudioListFailureTest,
    ::testing::Values(
        ListFailureCase{"TwoChannelBuffers", {bytes(256), bytes(256)}, sizeof(AudioBufferList),
                        kSampleBufferErrorArrayTooSmall},
        ListFailureCase{"ListSmallerThanOneEntry", {bytes(512)}, sizeof(std::uint32_t),
                        kSampleBufferErrorArrayTooSmall},
        ListFailureCase{"NoAudioData", {}, sizeof(AudioBufferList), -12731}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleBufferAudioListTest, VideoSampleHasNoAudioData) {
  auto video = SampleBuffer::makeVideo(bgraBuffer(4, 4, 16), makeTime(1, 30), makeTime(1, 30));
  AudioBufferList list{};
  BlockBufferRef block;
  EXPECT_EQ(video->getAudioBufferListWithRetainedBlockBuffer(nullptr, &list, sizeof(list), 0,
                                                             &block),
            -12731);
  // A video sample does carry a format description; it is the audio part of it that is null, so
  // callers must check that pointer separately.
  ASSERT_TRUE(video->formatDescription());
  EXPECT_EQ(video->formatDescription()->streamBasicDescription(), nullptr);
}

TEST(SampleBufferCopyTest, CopySharesDataAndCarriesNewTiming) {
  auto pixels = bgraBuffer(8, 2, 32);
  auto video = SampleBuffer::makeVideo(pixels, makeTime(900, 30), makeTime(1, 30));
  // The timing is given as duration, presentation time, decode time. The presentation time moves
  // from 900/30, or 30 seconds, to 3/30, or 0.1 seconds, and the invalid decode time is accepted.
  auto videoCopy = video->copyWithNewTiming({makeTime(1, 30), makeTime(3, 30), kTimeInvalid});
  ASSERT_TRUE(videoCopy);
  EXPECT_EQ(videoCopy->imageBuffer().get(), pixels.get());
  EXPECT_EQ(videoCopy->presentationTimeStamp(), makeTime(3, 30));
  EXPECT_EQ(videoCopy->duration(), makeTime(1, 30));
  EXPECT_FALSE(videoCopy->decodeTimeStamp().isValid());
  // Retiming must leave the source sample as it was, since both share the same pixels.
  EXPECT_EQ(video->presentationTimeStamp(), makeTime(900, 30));

  auto left = bytes(256), right = bytes(256);
  auto audio = SampleBuffer::makeAudio(pcmFormat(2, false), 64, {left, right},
                                       makeTime(5, 1), makeTime(64, 48000));
  auto audioCopy = audio->copyWithNewTiming({makeTime(64, 48000), kTimeZero, kTimeInvalid});
  ASSERT_TRUE(audioCopy);
  ASSERT_EQ(audioCopy->audioBuffers().size(), 2u);
  // Each channel buffer must be the same object in the same position; swapping them would exchange
  // left and right.
  EXPECT_EQ(audioCopy->audioBuffers()[0].get(), left.get());
  EXPECT_EQ(audioCopy->audioBuffers()[1].get(), right.get());
  EXPECT_EQ(audioCopy->formatDescription(), audio->formatDescription());
  EXPECT_EQ(audioCopy->numSamples(), 64);
}

// Unlike the decode time, the presentation time is required: without a valid one the result is
// null, so callers must test it.
TEST(SampleBufferCopyTest, InvalidPresentationTimeGivesNoCopy) {
  auto video = SampleBuffer::makeVideo(bgraBuffer(8, 2, 32), makeTime(1, 30), makeTime(1, 30));
  EXPECT_FALSE(video->copyWithNewTiming({makeTime(1, 30), kTimeInvalid, kTimeInvalid}));
}

// Sizes follow the stride, not the visible width: 100 pixels need 400 bytes, yet a row counts 448
// and two rows 896.
TEST(PixelBufferTest, SinglePlaneAddressesItsStorage) {
  auto buffer = bgraBuffer(100, 2, 448);
  EXPECT_EQ(buffer->bytesPerRow(), 448u);
  EXPECT_EQ(buffer->dataSize(), 896u);
  EXPECT_EQ(buffer->baseAddress(), buffer->storage()->data());
  EXPECT_FALSE(buffer->isPlanar());
}

// Dimensions and stride are set, but without storage the size is 0 and not 896, so it agrees with
// the null address.
TEST(PixelBufferTest, WithoutStorageThereIsNoBaseAddress) {
  PixelBuffer buffer(100, 2, kPixelFormat32BGRA, 448, nullptr);
  EXPECT_EQ(buffer.baseAddress(), nullptr);
  EXPECT_EQ(buffer.mutableBaseAddress(), nullptr);
  EXPECT_EQ(buffer.dataSize(), 0u);
}

TEST(PixelBufferTest, PlanarBufferStartsAtItsFirstPlane) {
  // 64 bytes of lead-in, then 16 * 4 = 64 for the first plane and 16 * 2 = 32 for the second, 160
  // in all. The planes start at offsets 64 and 128, so the base address skips the lead-in and the
  // data size is 160 - 64 = 96.
  auto storage = std::make_shared<std::vector<std::uint8_t>>(64 + 16 * 4 + 16 * 2);
  PixelBuffer buffer(16, 4, kPixelFormat420v,
                     std::vector<Plane>{{16, 4, 16, 64}, {8, 2, 16, 64 + 64}}, storage);
  EXPECT_TRUE(buffer.isPlanar());
  EXPECT_EQ(buffer.bytesPerRow(), 16u);
  EXPECT_EQ(buffer.baseAddress(), storage->data() + 64);
  EXPECT_EQ(buffer.dataSize(), storage->size() - 64);
}

// Locks nest, so each one needs its own unlock. An unlock at zero returns an error and leaves the
// count at 0; were it to drop to -1, the next lock would appear as unlocked.
TEST(PixelBufferTest, LocksAreCountedAndAnExtraUnlockIsRefused) {
  auto buffer = bgraBuffer(4, 4, 16);
  EXPECT_EQ(buffer->lockBaseAddress(kLockReadOnly), 0);
  EXPECT_EQ(buffer->lockBaseAddress(kLockReadOnly), 0);
  EXPECT_EQ(buffer->lockCount(), 2);
  EXPECT_EQ(buffer->unlockBaseAddress(kLockReadOnly), 0);
  EXPECT_EQ(buffer->unlockBaseAddress(kLockReadOnly), 0);
  EXPECT_EQ(buffer->lockCount(), 0);
  EXPECT_NE(buffer->unlockBaseAddress(kLockReadOnly), 0);
  EXPECT_EQ(buffer->lockCount(), 0);
}

}  // namespace
}  // namespace scm::media
