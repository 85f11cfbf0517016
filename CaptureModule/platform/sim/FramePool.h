#pragma once
// The pixel buffers a simulated stream fills, as a capture service keeps them: a fixed number
// of buffers (the stream's queue depth), each reused once nobody holds a frame made from it.
// Rows are padded to 64 bytes like the service's. Buffers are allocated on first use and
// filled once; every later frame changes one row only, so a 4K stream costs little.
// Thread-safe; a buffer handed out keeps the pool's memory alive, even past the pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/media/PixelBuffer.h"

namespace scm::sim {

class FramePool {
 public:
  FramePool(std::size_t width, std::size_t height, std::uint32_t pixelFormat, std::size_t depth);

  // A buffer holding frame number `frame`, or null when every buffer is still held.
  media::PixelBufferRef acquire(std::uint64_t frame);

  std::size_t depth() const;
  std::size_t bytesPerRow() const { return bytesPerRow_; }

 private:
  struct Slots;
  struct Lease;

  void fill(std::vector<std::uint8_t>& bytes) const;
  void mark(std::vector<std::uint8_t>& bytes, std::uint64_t frame) const;

  std::size_t width_;
  std::size_t height_;
  std::uint32_t pixelFormat_;
  bool planar_;
  std::size_t bytesPerRow_;  // of the first plane
  std::vector<media::Plane> planes_;
  std::size_t size_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace scm::sim
