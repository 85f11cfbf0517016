/*
 * Checks the dictionary that getVideoFrame builds from a sample's pixel buffer, above all the
 * bytes it copies. The helpers fill storage with a known pattern and wrap it in a pixel buffer and
 * a sample, with width, height, stride and memory size chosen freely, so a test can declare rows
 * the memory cannot fill. Output rows are packed at width times 4 bytes, and whatever the source
 * cannot supply reads as zero. Several tests pass their own pool, to control whether the storage
 * of an earlier record is reused. The last test covers the format names by themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/platform/media/SampleBuffer.h"

namespace scm::delivery {
namespace {

using Storage = std::shared_ptr<std::vector<std::uint8_t>>;

// Storage of exactly `size` bytes, byte i holding (i * 7 + 3) & 0xFF, so misplaced copies
// show. Exact size matters: AddressSanitizer then catches any read past the buffer.
Storage patterned(std::size_t size) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
  // The cast keeps the low byte, and the pattern repeats every 256 bytes. With a stride of 448,
  // row 1 starts with 448 * 7 + 3 = 3139, kept as 67; a copy that took the padding for pixels
  // would put byte 400 there, which is 243.
  for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

media::SampleBufferRef videoSample(media::PixelBufferRef pixels,
                                   media::Time pts = media::makeTime(3, 1)) {
  return media::SampleBuffer::makeVideo(std::move(pixels), pts, media::makeTime(1, 60));
}

// Stride and storage are passed on as given, with no check here that they fit the width and
// height; the short-row tests rely on that.
media::PixelBufferRef bgra(std::size_t width, std::size_t height, std::size_t stride,
                           Storage storage) {
  return std::make_shared<media::PixelBuffer>(width, height, media::kPixelFormat32BGRA, stride,
                                              std::move(storage));
}

// The reference points into data owned through the record, so the record must stay alive while the
// bytes are in use.
const rt::Bytes& bytesOf(const rt::Dictionary& record) {
  const rt::Data* data = record.at("pixelData").get<rt::Data>();
  EXPECT_NE(data, nullptr);
  return **data;
}

TEST(VideoFrameRecord, PaddedRowsArePackedAndEveryKeyIsFilled) {
  // A row is 100 * 4 = 400 bytes of pixels and 48 of padding, so 896 bytes of storage become 800
  // of output.
  Storage storage = patterned(2 * 448);
  auto pixels = bgra(100, 2, 448, storage);
  auto record = getVideoFrame(*videoSample(pixels, media::makeTime(1234, 100)));
  ASSERT_TRUE(record);

  EXPECT_EQ(record->size(), 9u);
  EXPECT_EQ(*record->at("width").get<std::int64_t>(), 100);
  EXPECT_EQ(*record->at("height").get<std::int64_t>(), 2);
  // This is the length of a packed output row, not the source stride of 448.
  EXPECT_EQ(*record->at("bytesPerRow").get<std::int64_t>(), 400);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 800);
  EXPECT_EQ(*record->at("hasData").get<bool>(), true);
  // The code 0x42475241 in decimal, the characters BGRA.
  EXPECT_EQ(*record->at("pixelFormat").get<std::uint64_t>(), 1111970369u);
  EXPECT_EQ(*record->at("pixelFormatName").string(), "BGRA");
  // The sample's own time, not one relative to a capture.
  EXPECT_DOUBLE_EQ(*record->at("timestamp").get<double>(), 12.34);

  const rt::Bytes& bytes = bytesOf(*record);
  ASSERT_EQ(bytes.size(), 800u);
  for (std::size_t row = 0; row < 2; ++row)
    EXPECT_EQ(0, std::memcmp(bytes.data() + row * 400, storage->data() + row * 448, 400))
        << "row " << row;
  // A count of zero means that each lock taken for the copy was released again.
  EXPECT_EQ(pixels->lockCount(), 0);
}

TEST(VideoFrameRecord, UnpaddedRowsAreCopiedUnchanged) {
  // The stride equals the row length of 256, so the output must match all 768 bytes of storage.
  Storage storage = patterned(64 * 3 * 4);
  auto record = getVideoFrame(*videoSample(bgra(64, 3, 64 * 4, storage)));
  ASSERT_TRUE(record);
  EXPECT_EQ(bytesOf(*record), *storage);
}

TEST(VideoFrameRecord, MissingMemoryGivesARecordWithoutData) {
  // The buffer has a size and a stride but no memory behind it. The record still has all nine
  // keys, with null in place of the pixels.
  auto pixels = bgra(100, 2, 448, nullptr);
  auto record = getVideoFrame(*videoSample(pixels));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 9u);
  EXPECT_EQ(*record->at("hasData").get<bool>(), false);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 0);
  EXPECT_TRUE(record->at("pixelData").isNull());
  EXPECT_EQ(*record->at("bytesPerRow").get<std::int64_t>(), 400);
  EXPECT_EQ(*record->at("width").get<std::int64_t>(), 100);
  // The path without memory must leave the buffer unlocked too.
  EXPECT_EQ(pixels->lockCount(), 0);
}

TEST(VideoFrameRecord, AFrameOfNoRowsGivesEmptyData) {
  BytePool pool;  // fresh: the empty buffer it lends owns no memory at all
  auto record = getVideoFrame(*videoSample(bgra(4, 0, 16, patterned(16))), pool);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 0);
  // Empty data still counts as data: the memory exists and there are just no rows to copy. Only
  // missing memory turns this flag off.
  EXPECT_EQ(*record->at("hasData").get<bool>(), true);
  EXPECT_TRUE(bytesOf(*record).empty());
}

TEST(VideoFrameRecord, SampleWithoutImageGivesNoRecord) {
  // The stream description makes this a proper audio sample; what it lacks is an image buffer.
  auto format = std::make_shared<media::FormatDescription>(media::AudioStreamBasicDescription{});
  auto audio = media::SampleBuffer::makeAudio(format, 16, {std::make_shared<rt::Bytes>(64)},
                                              media::makeTime(1, 1), media::makeTime(16, 48000));
  EXPECT_EQ(getImageBuffer(*audio), nullptr);
  EXPECT_FALSE(getVideoFrame(*audio));
}

// Rows the buffer cannot fill completely: each contributes what it holds, the rest is zero,
// and nothing past the buffer's memory is read (AddressSanitizer checks the reads).
TEST(VideoFrameRecord, ShortRowsAreCopiedWithinTheBuffer) {
  struct Case {
    const char* what;
    std::size_t width, height, stride, memory;
    std::size_t heldPerRow[4];  // bytes each output row takes from the buffer
  };
  // With 100 bytes and a stride of 40, rows 0 and 1 get 40 bytes each, row 2 starts at 80 and gets
  // 20, and row 3 gets none. A stride of 24 gives each 40-byte row 24 bytes, and a stride of zero
  // gives nothing although memory is there.
  const Case cases[] = {
      {"stride below width x 4", 10, 3, 24, 3 * 24, {24, 24, 24}},
      {"memory ends mid-frame", 10, 4, 40, 100, {40, 40, 20, 0}},
      {"zero stride", 10, 2, 0, 40, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage storage = patterned(c.memory);
    auto record = getVideoFrame(*videoSample(bgra(c.width, c.height, c.stride, storage)));
    ASSERT_TRUE(record);
    const std::size_t rowLength = c.width * 4;
    const rt::Bytes& bytes = bytesOf(*record);
    ASSERT_EQ(bytes.size(), rowLength * c.height);
    for (std::size_t row = 0; row < c.height; ++row)
      for (std::size_t i = 0; i < rowLength; ++i) {
        // Storage is indexed only for bytes the row holds, so the test itself does not read past
        // the buffer either.
        const std::uint8_t expected =
            i < c.heldPerRow[row] ? (*storage)[row * c.stride + i] : std::uint8_t{0};
        ASSERT_EQ(bytes[row * rowLength + i], expected) << "row " << row << " byte " << i;
      }
  }
}

TEST(VideoFrameRecord, PlanarBufferCopiesTheFirstPlaneRowsOnly) {
  const std::size_t width = 16, height = 4;
  Storage storage = patterned(width * height * 3 / 2);
  // The first plane takes 16 * 4 = 64 bytes; the second, 8 by 2 with a stride of 16, starts at
  // offset 64 and fills the remaining 32.
  std::vector<media::Plane> planes{{width, height, width, 0},
                                   {width / 2, height / 2, width, width * height}};
  auto pixels =
      std::make_shared<media::PixelBuffer>(width, height, media::kPixelFormat420v, planes, storage);
  auto record = getVideoFrame(*videoSample(pixels));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->at("pixelFormatName").string(), "YUV420v");
  // The record keeps the size of a 4-byte format, 256 bytes. Each 64-byte output row thus has 16
  // bytes from the first plane and 48 zeros.
  EXPECT_EQ(*record->at("dataSize").get<std::int64_t>(), 16 * 4 * 4);
  const rt::Bytes& bytes = bytesOf(*record);
  ASSERT_EQ(bytes.size(), width * height * 4);
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* out = bytes.data() + row * width * 4;
    EXPECT_EQ(0, std::memcmp(out, storage->data() + row * width, width)) << "row " << row;
    for (std::size_t i = width; i < width * 4; ++i) EXPECT_EQ(out[i], 0);
  }
  EXPECT_EQ(pixels->lockCount(), 0);
}

TEST(VideoFrameRecord, BytesOutliveTheSample) {
  Storage storage = patterned(8 * 2 * 4);
  // A copy is needed here because the next line moves the storage into the sample.
  const rt::Bytes expected = *storage;
  auto sample = videoSample(bgra(8, 2, 32, std::move(storage)));
  std::weak_ptr<media::PixelBuffer> pixels = sample->imageBuffer();
  auto record = getVideoFrame(*sample);
  sample.reset();
  // With the pixel buffer gone, the record can only be reading bytes of its own.
  ASSERT_TRUE(pixels.expired());
  ASSERT_TRUE(record);
  EXPECT_EQ(bytesOf(*record), expected);
}

TEST(VideoFrameRecord, HeldRecordsKeepTheirBytesWhileLaterFramesAreBuilt) {
  BytePool pool;
  Storage first = patterned(4 * 2 * 4);
  Storage second = std::make_shared<std::vector<std::uint8_t>>(4 * 2 * 4, 0xEE);
  // The first record is still held when the second is built, so the shared pool must lend
  // different storage.
  auto held = getVideoFrame(*videoSample(bgra(4, 2, 16, first)), pool);
  auto next = getVideoFrame(*videoSample(bgra(4, 2, 16, second)), pool);
  ASSERT_TRUE(held && next);
  EXPECT_EQ(bytesOf(*held), *first);
  EXPECT_EQ(bytesOf(*next), *second);
}

TEST(VideoFrameRecord, RecycledBytesCarryNothingOfTheFrameBefore) {
  BytePool pool(1);
  // A full frame, released, then a frame of the same size whose rows are short: the part
  // its rows cannot fill must read as zero, not as the previous frame's pixels.
  auto full = getVideoFrame(
      *videoSample(bgra(10, 3, 40, std::make_shared<std::vector<std::uint8_t>>(120, 0xAB))), pool);
  ASSERT_TRUE(full);
  // Kept to prove reuse: without the same storage coming back, the zeros checked below would say
  // nothing about leftovers.
  const std::uint8_t* firstStorage = bytesOf(*full).data();
  full.reset();
  ASSERT_EQ(pool.idleCount(), 1u);

  auto narrow = getVideoFrame(
      *videoSample(bgra(10, 3, 24, std::make_shared<std::vector<std::uint8_t>>(72, 0x11))), pool);
  ASSERT_TRUE(narrow);
  const rt::Bytes& bytes = bytesOf(*narrow);
  EXPECT_EQ(bytes.data(), firstStorage) << "the released buffer was not reused";
  // Each 40-byte row has 24 bytes of 0x11 from the new frame and 16 zeros; 0xAB there would be the
  // old one.
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t i = 0; i < 40; ++i)
      EXPECT_EQ(bytes[row * 40 + i], i < 24 ? 0x11 : 0) << row << ":" << i;
}

// Frame-sized records take the streaming copy: packed and padded rows, and a recycled buffer
// whose rows the next frame cannot fill, all come out byte for byte.
TEST(VideoFrameRecord, FrameSizedCopiesAreExact) {
  struct Case {
    std::size_t width, height, stride, storage;
  };
  const Case cases[] = {
      {640, 480, 640 * 4, 640 * 4 * 480},       // packed: one block
      {641, 431, 641 * 4 + 12, 653 * 4 * 431},  // padded rows, odd width
      {640, 480, 640 * 4, 640 * 4 * 300},       // the memory ends before the last rows
  };
  BytePool pool(1);
  // Each round's record dies at the end of the round, so its storage is back in the pool before
  // the next frame is built.
  for (const Case& c : cases) {
    Storage storage = patterned(c.storage);
    auto record = getVideoFrame(*videoSample(bgra(c.width, c.height, c.stride, storage)), pool);
    ASSERT_TRUE(record);
    const rt::Bytes& bytes = bytesOf(*record);
    const std::size_t rowLength = c.width * 4;
    ASSERT_EQ(bytes.size(), rowLength * c.height);
    // Mismatches are counted and checked once per frame, rather than asserting on each of more
    // than a million bytes.
    std::size_t wrong = 0;
    for (std::size_t row = 0; row < c.height; ++row)
      for (std::size_t i = 0; i < rowLength; ++i) {
        const std::size_t at = row * c.stride + i;
        // In the third case the memory holds 300 of the 480 rows, so the last 180 must be zero.
        // The test on the offset comes before the read and keeps it inside the storage.
        const std::uint8_t expected = at < c.storage ? (*storage)[at] : 0;
        wrong += bytes[row * rowLength + i] != expected;
      }
    EXPECT_EQ(wrong, 0u) << c.width << "x" << c.height << " stride " << c.stride;
  }
}

TEST(PixelFormatName, NamesByTheWholeCode) {
  struct Case {
    std::uint32_t code;
    const char* name;
  };
  // The code 0x42475242 differs from BGRA in its last byte only, so a match on part of the code
  // would fail. Unknown codes are printed as unsigned decimals, up to 4294967295.
  const Case cases[] = {
      {0x42475241, "BGRA"},
      {0x34323076, "YUV420v"},
      {0x34323066, "YUV420f"},
      {32, "Unknown(32)"},
      {0, "Unknown(0)"},
      {0x42475242, "Unknown(1111970370)"},
      {0xFFFFFFFF, "Unknown(4294967295)"},
  };
  for (const Case& c : cases) EXPECT_EQ(getPixelFormatName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace scm::delivery
