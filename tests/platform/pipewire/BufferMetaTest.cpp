// BufferMeta on hand-built spa_buffers: flags, crop, cursor and damage read as a producer
// writes them, and where a picture lies.

#include <gtest/gtest.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "CaptureModule/platform/wayland/BufferMeta.h"

namespace scm::wayland {
namespace {

// One buffer of `width` × `height` 4-byte pixels with room for every metadata block.
struct HandBuffer {
  // The buffer, its metas and its data block point into this object's own members, so build it in
  // place: a copy would still point into the original. With withMetas false the cursor and damage
  // blocks still exist but are not listed in the buffer.
  HandBuffer(int width, int height, bool withMetas = true)
      : pixels(static_cast<std::size_t>(width) * height * 4) {
    // For 8 × 8 pixels this gives a stride of 32 bytes and a size of 256, the same as maxsize, so
    // a test can break one value and leave the rest consistent.
    chunk.size = static_cast<std::uint32_t>(pixels.size());
    chunk.stride = width * 4;
    data.type = SPA_DATA_MemPtr;
    data.data = pixels.data();
    data.maxsize = static_cast<std::uint32_t>(pixels.size());
    data.chunk = &chunk;
    // Both blocks get their final size before their addresses go into metas, as a later resize
    // could move them. The bytes start at zero, which means cursor id 0, no bitmap and no valid
    // damage region until a test writes one.
    cursorBlock.resize(cursorMetaSize(4, 4));
    damageBlock.resize(sizeof(spa_meta_region) * 4);
    if (withMetas) {
      metas.push_back({SPA_META_Header, sizeof header, &header});
      metas.push_back({SPA_META_VideoCrop, sizeof crop, &crop});
      metas.push_back(
          {SPA_META_Cursor, static_cast<std::uint32_t>(cursorBlock.size()), cursorBlock.data()});
      metas.push_back({SPA_META_VideoDamage, static_cast<std::uint32_t>(damageBlock.size()),
                       damageBlock.data()});
    }
    // Count and address are taken after the last push_back, because a growing vector may move its
    // elements.
    buffer.n_metas = static_cast<std::uint32_t>(metas.size());
    buffer.metas = metas.data();
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
  spa_meta_cursor& cursor() { return *reinterpret_cast<spa_meta_cursor*>(cursorBlock.data()); }
  spa_meta_region* damage() { return reinterpret_cast<spa_meta_region*>(damageBlock.data()); }
  // A 4 × 4 bitmap in `format` whose every pixel has these bytes in memory order.
  void bitmap(std::uint32_t format, std::array<std::uint8_t, 4> bytes) {
    // The block holds the cursor struct, then the bitmap header, then the pixels. This offset
    // counts from the start of the cursor struct; left at zero, it says that no new image came.
    cursor().bitmap_offset = sizeof(spa_meta_cursor);
    auto* b = reinterpret_cast<spa_meta_bitmap*>(cursorBlock.data() + sizeof(spa_meta_cursor));
    b->format = format;
    b->size = {4, 4};
    b->stride = 16;
    // Counts from the bitmap header, not from the start of the block. The 16 pixels behind it take
    // 64 bytes, four rows of 16.
    b->offset = sizeof(spa_meta_bitmap);
    auto* p = reinterpret_cast<std::uint8_t*>(b) + b->offset;
    for (int i = 0; i < 16; ++i) std::memcpy(p + i * 4, bytes.data(), 4);
  }

  std::vector<std::uint8_t> pixels;
  // The empty braces matter: flags start clear, and the zero-sized crop reads as no crop even
  // though its block is listed.
  spa_chunk chunk{};
  spa_data data{};
  spa_meta_header header{};
  spa_meta_region crop{};
  std::vector<std::uint8_t> cursorBlock, damageBlock;
  std::vector<spa_meta> metas;
  spa_buffer buffer{};
};

// Each buffer differs from the plain one in one respect, so a failure points to a single cause.
// Either corruption flag, in the header or in the chunk, is enough by itself.
TEST(BufferMeta, FlagsAndEmptiness) {
  HandBuffer plain(8, 8);
  auto meta = readBufferMeta(plain.buffer);
  EXPECT_FALSE(meta.corrupted);
  EXPECT_FALSE(meta.empty);
  EXPECT_FALSE(meta.crop);

  HandBuffer header(8, 8);
  header.header.flags = SPA_META_HEADER_FLAG_CORRUPTED;
  EXPECT_TRUE(readBufferMeta(header.buffer).corrupted);
  HandBuffer chunk(8, 8);
  chunk.chunk.flags = SPA_CHUNK_FLAG_CORRUPTED;
  EXPECT_TRUE(readBufferMeta(chunk.buffer).corrupted);
  HandBuffer empty(8, 8);
  empty.chunk.size = 0;
  EXPECT_TRUE(readBufferMeta(empty.buffer).empty);
  HandBuffer unmapped(8, 8);
  // The chunk still claims 256 bytes here; a null address alone makes the buffer empty.
  unmapped.data.data = nullptr;
  EXPECT_TRUE(readBufferMeta(unmapped.buffer).empty);
  HandBuffer bare(8, 8, false);  // no metadata at all
  meta = readBufferMeta(bare.buffer);
  EXPECT_FALSE(meta.cursor.present);
  EXPECT_FALSE(meta.damage);
}

TEST(BufferMeta, CropAndDamage) {
  HandBuffer b(8, 8);
  b.crop.region = {{1, 2}, {3, 4}};
  b.damage()[0].region = {{0, 0}, {2, 2}};
  b.damage()[1].region = {{4, 4}, {1, 1}};
  // the third entry is invalid: the list ends there, whatever follows
  b.damage()[3].region = {{5, 5}, {1, 1}};
  auto meta = readBufferMeta(b.buffer);
  ASSERT_TRUE(meta.crop);
  EXPECT_EQ(*meta.crop, (Region{1, 2, 3, 4}));
  ASSERT_TRUE(meta.damage);
  EXPECT_EQ(*meta.damage, (std::vector<Region>{{0, 0, 2, 2}, {4, 4, 1, 1}}));

  HandBuffer none(8, 8);  // damage metadata without a valid region: the whole picture
  EXPECT_FALSE(readBufferMeta(none.buffer).damage);
}

// Each bitmap order becomes the same premultiplied ARGB word.
TEST(BufferMeta, CursorBitmapsInEveryOrder) {
  // The colours do not exceed the alpha, so they are valid premultiplied values. Only the byte
  // order may change: a red of 0x40 stays 0x40 and is not multiplied by alpha again.
  const std::uint32_t want = 0x80402010;  // a 0x80, r 0x40, g 0x20, b 0x10
  struct Case {
    std::uint32_t format;
    std::array<std::uint8_t, 4> bytes;
  } cases[] = {
      {SPA_VIDEO_FORMAT_BGRA, {0x10, 0x20, 0x40, 0x80}},
      {SPA_VIDEO_FORMAT_RGBA, {0x40, 0x20, 0x10, 0x80}},
      {SPA_VIDEO_FORMAT_ARGB, {0x80, 0x40, 0x20, 0x10}},
      {SPA_VIDEO_FORMAT_ABGR, {0x80, 0x10, 0x20, 0x40}},
  };
  for (const auto& c : cases) {
    HandBuffer b(8, 8);
    b.cursor().id = 1;
    b.cursor().position = {5, 6};
    b.cursor().hotspot = {1, 2};
    b.bitmap(c.format, c.bytes);
    auto meta = readBufferMeta(b.buffer);
    ASSERT_TRUE(meta.cursor.visible);
    EXPECT_EQ(meta.cursor.x, 5);
    EXPECT_EQ(meta.cursor.hotY, 2);
    ASSERT_TRUE(meta.cursor.bitmap) << c.format;
    EXPECT_EQ(meta.cursor.bitmap->width, 4);
    // Index 15 is the last of the 4 × 4 pixels, and at() throws if fewer were decoded.
    EXPECT_EQ(meta.cursor.bitmap->pixels.at(15), want) << c.format;
  }
}

TEST(BufferMeta, CursorWithoutPointerOrImage) {
  HandBuffer away(8, 8);  // id 0: the pointer is not over the source
  auto meta = readBufferMeta(away.buffer);
  EXPECT_TRUE(meta.cursor.present);
  EXPECT_FALSE(meta.cursor.visible);

  HandBuffer moved(8, 8);  // a position, no new image
  moved.cursor().id = 1;
  meta = readBufferMeta(moved.buffer);
  EXPECT_TRUE(meta.cursor.visible);
  EXPECT_FALSE(meta.cursor.bitmap);

  HandBuffer invisible(8, 8);  // a bitmap with no image data: an invisible cursor
  invisible.cursor().id = 1;
  invisible.bitmap(SPA_VIDEO_FORMAT_BGRA, {1, 2, 3, 4});
  // Zeroed after bitmap() has set it. The result is a bitmap of width 0, which differs from the
  // absent bitmap of a cursor that merely moved.
  reinterpret_cast<spa_meta_bitmap*>(invisible.cursorBlock.data() + sizeof(spa_meta_cursor))
      ->offset = 0;
  meta = readBufferMeta(invisible.buffer);
  ASSERT_TRUE(meta.cursor.bitmap);
  EXPECT_EQ(meta.cursor.bitmap->width, 0);

  HandBuffer overflowing(8, 8);  // says it is bigger than its block: ignored
  overflowing.cursor().id = 1;
  overflowing.bitmap(SPA_VIDEO_FORMAT_BGRA, {1, 2, 3, 4});
  // Only the stated size grows; the block keeps the room made for 4 × 4. At a stride of 16, 64
  // rows would need 1024 bytes.
  reinterpret_cast<spa_meta_bitmap*>(overflowing.cursorBlock.data() + sizeof(spa_meta_cursor))
      ->size = {64, 64};
  EXPECT_FALSE(readBufferMeta(overflowing.buffer).cursor.bitmap);
}

TEST(BufferMeta, WhereThePictureLies) {
  HandBuffer b(8, 6);
  std::string why;
  auto whole = locatePicture(b.buffer, 8, 6, std::nullopt, &why);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pixels, b.pixels.data());
  EXPECT_EQ(whole->stride, 32u);
  // This crop ends exactly on the picture's edges (2 + 6 = 8, 1 + 5 = 6) and is accepted. Its
  // first pixel lies one row of 32 bytes plus two pixels of 4 bytes into the data.
  auto part = locatePicture(b.buffer, 8, 6, Region{2, 1, 6, 5}, &why);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->pixels, b.pixels.data() + 32 + 8);
  EXPECT_EQ(part->width, 6);
  // One crop is too wide (3 + 6 = 9 of 8), one too tall (2 + 5 = 7 of 6), and one starts left of
  // the picture.
  struct Bad {
    Region crop;
  } outside[] = {{{3, 1, 6, 5}}, {{0, 2, 8, 5}}, {{-1, 0, 2, 2}}};
  for (const auto& bad : outside) {
    EXPECT_FALSE(locatePicture(b.buffer, 8, 6, bad.crop, &why));
    EXPECT_NE(why.find("crop"), std::string::npos);
  }
  // 160 bytes where six rows need 192. The chunk's size stays at 192, so the refusal comes from
  // maxsize.
  b.data.maxsize = 32 * 5;  // a row short
  EXPECT_FALSE(locatePicture(b.buffer, 8, 6, std::nullopt, &why));
  EXPECT_NE(why.find("smaller"), std::string::npos);
  // Restored so that the missing stride is the only difference; it is then worked out as 8 × 4 =
  // 32.
  b.data.maxsize = static_cast<std::uint32_t>(b.pixels.size());
  b.chunk.stride = 0;  // unsaid: packed rows
  ASSERT_TRUE(locatePicture(b.buffer, 8, 6, std::nullopt, &why));
  EXPECT_EQ(locatePicture(b.buffer, 8, 6, std::nullopt, &why)->stride, 32u);
}

}  // namespace
}  // namespace scm::wayland
