#pragma once
// The pixel buffers of a PipeWire stream: a fixed number (the stream's queue depth) of BGRA
// buffers of the frame size, rows packed, into which each picture is copied (or scaled) from
// the PipeWire buffer so that the PipeWire buffer goes back to its producer at once. A buffer
// comes back to the pool only when no reference to it is left; when every buffer is still
// held, acquire() has none and the stream skips the frame. Memory is made on first use.
//
// acquire() runs on the stream's frame work (one at a time); a buffer may be released on any
// thread, even after the pool is gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "CaptureModule/platform/media/PixelBuffer.h"

namespace scm::wayland {

class PwFramePool {
 public:
  PwFramePool(int width, int height, int depth);

  struct Frame {
    media::PixelBufferRef buffer;  // null: every buffer is held
    std::uint8_t* pixels = nullptr;
    // What was last drawn around the picture in this buffer (the stream's layout number), so
    // black bars are painted only when the layout changes.
    std::uint64_t* layout = nullptr;
    std::size_t index = 0;  // the slot; its memory keeps what was last written into it
  };
  // A free buffer, the one of slot `prefer` when that one is free.
  Frame acquire(std::optional<std::size_t> prefer = std::nullopt);
  bool hasFree() const;

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return static_cast<std::size_t>(width_) * 4; }

 private:
  struct Slots;
  struct Lease;

  int width_;
  int height_;
  std::shared_ptr<Slots> slots_;
};

}  // namespace scm::wayland
