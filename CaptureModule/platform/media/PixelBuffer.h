#pragma once
// A pixel buffer (CVPixelBuffer): a frame in memory, reference counted. Single-plane buffers
// have a base address and a row stride; planar buffers have planes and no packed rows. The
// base address may be null (memory not available). Lock/unlock are counted so tests can check
// that every lock is released. The bytes behind the buffer are owned by its storage, which a
// producer may recycle once no reference is left. The storage is either a byte vector or
// memory the buffer does not allocate (a shared-memory segment that the X server writes the
// frame into): such memory is kept alive by a shared_ptr that points at its first byte, and
// storage() is then null.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureModule/platform/runtime/Object.h"

namespace scm::media {

inline constexpr std::uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'
inline constexpr std::uint32_t kPixelFormat420v = 0x34323076;    // '420v'
inline constexpr std::uint32_t kPixelFormat420f = 0x34323066;    // '420f'
inline constexpr std::uint32_t kLockReadOnly = 1;

struct Plane {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bytesPerRow = 0;
  std::size_t offset = 0;  // from the start of the storage
};

class PixelBuffer : public rt::Object {
 public:
  // A single-plane buffer over `storage` (at least height × bytesPerRow bytes), or with no
  // memory at all when `storage` is null (the base address is then null).
  PixelBuffer(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
              std::size_t bytesPerRow, std::shared_ptr<std::vector<std::uint8_t>> storage);
  // A planar buffer: no packed rows; the base address points at the first plane.
  PixelBuffer(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
              std::vector<Plane> planes, std::shared_ptr<std::vector<std::uint8_t>> storage);
  // A single-plane buffer over `size` bytes at `memory` (at least height × bytesPerRow), which
  // lives as long as the pointer's owner does; null memory gives no base address.
  PixelBuffer(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
              std::size_t bytesPerRow, std::shared_ptr<std::uint8_t> memory, std::size_t size);

  std::string_view className() const override { return "CVPixelBuffer"; }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::uint32_t pixelFormatType() const { return pixelFormat_; }
  // Row stride of the base address (for a planar buffer, that of the first plane).
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  bool isPlanar() const { return !planes_.empty(); }
  const std::vector<Plane>& planes() const { return planes_; }
  // Bytes addressable from the base address (0 when there is none).
  std::size_t dataSize() const;

  // Returns 0 (success); thread-safe.
  std::int32_t lockBaseAddress(std::uint32_t flags);
  std::int32_t unlockBaseAddress(std::uint32_t flags);
  int lockCount() const { return locks_.load(); }

  // Start of the first row, or null.
  const std::uint8_t* baseAddress() const;
  // For producers that fill the buffer before handing it out.
  std::uint8_t* mutableBaseAddress();
  // The byte vector behind the buffer; null for a buffer over other memory.
  const std::shared_ptr<std::vector<std::uint8_t>>& storage() const { return storage_; }

 private:
  std::size_t width_;
  std::size_t height_;
  std::uint32_t pixelFormat_;
  std::size_t bytesPerRow_;
  std::vector<Plane> planes_;
  std::shared_ptr<std::vector<std::uint8_t>> storage_;
  std::shared_ptr<std::uint8_t> memory_;  // set instead of storage_ for other memory
  std::size_t memorySize_ = 0;
  std::atomic<int> locks_{0};
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace scm::media
