/*
 * Turns the metadata and memory layout of a spa_buffer into plain values, checking offsets and
 * strides against the size of the block or buffer before pixels are reached through them.
 * readBufferMeta() copies what it finds, cursor pixels included, so its result does not depend on
 * the buffer afterwards. locatePicture() instead returns a pointer into the buffer's own memory,
 * usable only while that memory stays mapped. It takes the crop as an argument, so the one
 * readBufferMeta() found can be passed on. No state is kept between calls.
 */
#include "CaptureModule/platform/wayland/BufferMeta.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>

namespace scm::wayland {

namespace {

// Byte positions of blue, green, red and alpha in a 4-byte pixel of a bitmap format; alpha -1
// for formats without it (opaque).
struct Channels {
  int b, g, r, a;
};

// SPA names these formats in memory order, so ARGB has alpha at byte 0 and blue at byte 3. An
// unlisted format gives nothing, and readBitmap() then drops the bitmap.
std::optional<Channels> channelsOf(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRA:
      return Channels{0, 1, 2, 3};
    case SPA_VIDEO_FORMAT_BGRx:
      return Channels{0, 1, 2, -1};
    case SPA_VIDEO_FORMAT_RGBA:
      return Channels{2, 1, 0, 3};
    case SPA_VIDEO_FORMAT_RGBx:
      return Channels{2, 1, 0, -1};
    case SPA_VIDEO_FORMAT_ARGB:
      return Channels{3, 2, 1, 0};
    case SPA_VIDEO_FORMAT_xRGB:
      return Channels{3, 2, 1, -1};
    case SPA_VIDEO_FORMAT_ABGR:
      return Channels{1, 2, 3, 0};
    case SPA_VIDEO_FORMAT_xBGR:
      return Channels{1, 2, 3, -1};
    default:
      return std::nullopt;
  }
}

// Reads the bitmap of a cursor block of `size` bytes, or nothing when it carries none or an
// unusable one (which leaves the cursor's image as it was).
std::optional<CursorBitmap> readBitmap(const spa_meta_cursor& cursor, std::size_t size) {
  // An offset that points inside the cursor header means that no bitmap was sent. The next check
  // makes sure the bitmap header fits in the block before any of its fields is read.
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor)) return std::nullopt;
  if (cursor.bitmap_offset + sizeof(spa_meta_bitmap) > size) return std::nullopt;
  const auto* base = reinterpret_cast<const std::uint8_t*>(&cursor);
  const auto* bitmap = reinterpret_cast<const spa_meta_bitmap*>(base + cursor.bitmap_offset);
  if (!spa_meta_bitmap_is_valid(bitmap)) return std::nullopt;
  CursorBitmap result;
  const int width = static_cast<int>(bitmap->size.width);
  const int height = static_cast<int>(bitmap->size.height);
  // This returns an empty bitmap, not nullopt: the empty one replaces the cursor's image with
  // nothing, while nullopt keeps the old image. It comes before the format check because no pixels
  // will be read.
  if (bitmap->offset == 0 || width <= 0 || height <= 0) return result;  // invisible
  if (width > kMaxCursorSize || height > kMaxCursorSize) return std::nullopt;
  auto channels = channelsOf(bitmap->format);
  if (!channels) return std::nullopt;
  const std::size_t stride = bitmap->stride > 0 ? static_cast<std::size_t>(bitmap->stride)
                                                : static_cast<std::size_t>(width) * 4;
  if (stride < static_cast<std::size_t>(width) * 4) return std::nullopt;
  const std::size_t start = cursor.bitmap_offset + bitmap->offset;
  // The last row needs only its pixels, not a full stride. For 2 × 3 pixels with a stride of 16,
  // the rows take 16 * 2 + 8 = 40 bytes from `start`, not 48.
  if (start + stride * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width) * 4 >
      size)
    return std::nullopt;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const auto* pixels = base + start;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* p = pixels + stride * static_cast<std::size_t>(row);
    std::uint32_t* out = result.pixels.data() + static_cast<std::size_t>(row) * width;
    for (int column = 0; column < width; ++column, p += 4) {
      // Formats without alpha become opaque, whatever their padding byte holds. BGRA bytes 10 20
      // 30 FF (hex) come out as the word 0xFF302010.
      const std::uint32_t alpha = channels->a < 0 ? 0xFF : p[channels->a];
      out[column] = alpha << 24 | std::uint32_t{p[channels->r]} << 16 |
                    std::uint32_t{p[channels->g]} << 8 | p[channels->b];
    }
  }
  return result;
}

Region regionOf(const spa_region& region) {
  return Region{region.position.x, region.position.y, static_cast<int>(region.size.width),
                static_cast<int>(region.size.height)};
}

}  // namespace

// Assumes packed rows and a bitmap placed right behind the two headers: 64 × 64 pixels add 16384
// bytes to the header sizes.
std::size_t cursorMetaSize(int width, int height) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) +
         static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

BufferMeta readBufferMeta(const spa_buffer& buffer) {
  BufferMeta meta;
  if (const auto* header = static_cast<const spa_meta_header*>(
          spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    meta.corrupted = (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    meta.sequence = header->seq;
  }
  // Without a data plane or a chunk, `empty` keeps its initial true. Either corruption flag is
  // enough, so the chunk can set `corrupted` but does not clear what the header said.
  if (buffer.n_datas > 0) {
    const spa_data& data = buffer.datas[0];
    if (data.chunk) {
      if (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) meta.corrupted = true;
      meta.empty = data.chunk->size == 0 || data.data == nullptr;
    }
  }
  if (const auto* crop = static_cast<const spa_meta_region*>(
          spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      crop && spa_meta_region_is_valid(crop))
    meta.crop = regionOf(crop->region);
  // The whole block is looked up here, not just the cursor struct, because readBitmap() needs the
  // block's size as the limit for the bitmap that follows the struct.
  if (const spa_meta* block = spa_buffer_find_meta(&buffer, SPA_META_Cursor);
      block && block->size >= sizeof(spa_meta_cursor)) {
    const auto& cursor = *static_cast<const spa_meta_cursor*>(block->data);
    meta.cursor.present = true;
    meta.cursor.visible = spa_meta_cursor_is_valid(&cursor);
    if (meta.cursor.visible) {
      meta.cursor.x = cursor.position.x;
      meta.cursor.y = cursor.position.y;
      meta.cursor.hotX = cursor.hotspot.x;
      meta.cursor.hotY = cursor.hotspot.y;
      meta.cursor.bitmap = readBitmap(cursor, block->size);
    }
  }
  if (const spa_meta* block = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage)) {
    std::vector<Region> regions;
    const auto* region = static_cast<const spa_meta_region*>(block->data);
    // The division rounds down, so a partial entry at the end of the block is not read.
    const std::size_t count = block->size / sizeof(spa_meta_region);
    for (std::size_t i = 0; i < count && spa_meta_region_is_valid(&region[i]); ++i)
      regions.push_back(regionOf(region[i].region));
    if (!regions.empty()) meta.damage = std::move(regions);
  }
  return meta;
}

std::optional<PictureView> locatePicture(const spa_buffer& buffer, int width, int height,
                                         const std::optional<Region>& crop, std::string* why) {
  auto refuse = [why](const char* reason) -> std::optional<PictureView> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (buffer.n_datas == 0 || !buffer.datas[0].data || !buffer.datas[0].chunk)
    return refuse("the buffer has no mapped memory");
  if (width <= 0 || height <= 0) return refuse("the stream has no size");
  const spa_data& data = buffer.datas[0];
  Region picture{0, 0, width, height};
  if (crop) {
    // Summed in 64 bits, since x + width of a bad crop could overflow an int and slip past the
    // comparison.
    const long long right = static_cast<long long>(crop->x) + crop->width;
    const long long bottom = static_cast<long long>(crop->y) + crop->height;
    if (crop->x < 0 || crop->y < 0 || crop->width <= 0 || crop->height <= 0 || right > width ||
        bottom > height)
      return refuse("the crop region does not lie inside the buffer");
    picture = *crop;
  }
  const std::size_t stride = data.chunk->stride > 0 ? static_cast<std::size_t>(data.chunk->stride)
                                                    : static_cast<std::size_t>(width) * 4;
  if (stride < static_cast<std::size_t>(width) * 4)
    return refuse("the rows are shorter than the picture");
  // The chunk's offset is taken modulo maxsize, which keeps it inside the memory. A maxsize of 0
  // would divide by zero; with offset 0 instead, the size check below refuses the buffer.
  const std::size_t offset = data.maxsize ? data.chunk->offset % data.maxsize : 0;
  // With a stride of 7680, offset 0 and a 640 × 480 crop at (8, 4), `first` is 7680 * 4 + 8 * 4 =
  // 30752 and `end` is 30752 + 7680 * 479 + 2560 = 3712032.
  const std::size_t first = offset + stride * static_cast<std::size_t>(picture.y) +
                            static_cast<std::size_t>(picture.x) * 4;
  const std::size_t end = first + stride * static_cast<std::size_t>(picture.height - 1) +
                          static_cast<std::size_t>(picture.width) * 4;
  if (end > data.maxsize) return refuse("the buffer is smaller than its picture");
  PictureView view;
  view.pixels = static_cast<const std::uint8_t*>(data.data) + first;
  view.stride = stride;
  view.width = picture.width;
  view.height = picture.height;
  return view;
}

}  // namespace scm::wayland
