#pragma once
// What one PipeWire video buffer says besides its pixels, read into plain structs: header and
// chunk flags, the crop region, the cursor (position, and its bitmap when the buffer carries a
// new one) and the damage regions; and where the picture lies in the buffer's memory. Pure
// functions on a spa_buffer; any thread, as long as the buffer stays dequeued.
//
// - Cursor: an id of 0 means the pointer is not over the stream's source (hidden); a bitmap
//   with no image data (offset 0, or an empty size) is an invisible cursor. Bitmaps are taken
//   as premultiplied (as compositors send them) and turned into premultiplied ARGB words.
// - Damage: the valid regions up to the first invalid one; no damage metadata, or none valid,
//   means the whole picture may have changed (nullopt).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct spa_buffer;

namespace scm::wayland {

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

struct CursorBitmap {
  int width = 0, height = 0;          // 0 × 0: an invisible cursor
  std::vector<std::uint32_t> pixels;  // premultiplied ARGB, rows packed
};

struct CursorMeta {
  bool present = false;  // the buffer has cursor metadata at all
  bool visible = false;  // the pointer is over the source (id ≠ 0)
  int x = 0, y = 0;      // in the buffer's coordinates
  int hotX = 0, hotY = 0;
  std::optional<CursorBitmap> bitmap;  // a new image, when the buffer carries one
};

struct BufferMeta {
  bool corrupted = false;  // the header or the chunk says so
  bool empty = true;       // no picture: a size-0 chunk (metadata only) or no mapped memory
  std::optional<Region> crop;
  CursorMeta cursor;
  std::optional<std::vector<Region>> damage;
  std::uint64_t sequence = 0;  // the header's, when there is one
};

// The damage regions a buffer may carry at most (what a stream asks the producer for).
inline constexpr int kMaxDamageRegions = 16;
// The largest cursor bitmap a stream asks for.
inline constexpr int kMaxCursorSize = 256;

BufferMeta readBufferMeta(const spa_buffer& buffer);

// Where the picture of a buffer lies: its first pixel, row stride, size.
struct PictureView {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  int width = 0, height = 0;
};

// The picture of a `width` × `height` buffer of 4-byte pixels, cut to `crop` when it has one.
// Nothing, with the reason in `why`, when the buffer has no picture, the crop does not lie
// inside the buffer's size, or the memory is smaller than the rows need.
std::optional<PictureView> locatePicture(const spa_buffer& buffer, int width, int height,
                                         const std::optional<Region>& crop, std::string* why);

// The size a cursor metadata block needs for a bitmap of width × height 4-byte pixels.
std::size_t cursorMetaSize(int width, int height);

}  // namespace scm::wayland
