#pragma once
// A PipeWire video source of the tests' own: a driving output stream on a private server
// whose buffers hold the harness's frame-numbered patterns (BGRx, BGRA or the red-first
// orders), with crop, cursor and damage metadata, and empty or corrupted buffers on demand.
// Runs on its own thread loop; its methods are called from the test's thread.

#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureModule/platform/wayland/BufferMeta.h"
#include "CaptureModule/platform/wayland/PwLoop.h"

namespace scm::test {

struct ProducerOptions {
  int width = 320, height = 240;
  std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
  bool memPtr = false;  // MemPtr buffers instead of MemFd
  // Buffers of its own, said to be DMA-BUF with the linear layout (memfds stand in for them:
  // mapped alike, only their sync is refused); the format then requires the modifier.
  bool dmaBuf = false;
  int buffers = 8;
  std::uint32_t pattern = 3;  // the harness pattern painted
  // Paint each buffer whole once, then only its mark (for large pictures in benchmarks).
  bool markOnlyAfterFirst = false;
};

struct ProducedFrame {
  std::uint64_t number = 0;  // painted into the pattern's mark
  std::optional<wayland::Region> crop;
  struct Cursor {
    int x = 0, y = 0;
    bool visible = true;  // false: the pointer is not over the source (id 0)
    bool withBitmap = false;
  };
  std::optional<Cursor> cursor;
  std::vector<wayland::Region> damage;
  bool empty = false;            // a size-0 chunk: metadata only
  bool headerCorrupted = false;  // SPA_META_HEADER_FLAG_CORRUPTED
  bool chunkCorrupted = false;   // SPA_CHUNK_FLAG_CORRUPTED

  static ProducedFrame numbered(std::uint64_t n) {
    ProducedFrame frame;
    frame.number = n;
    return frame;
  }
};

// The cursor image the producer sends: kCursorSize square, opaque, this colour (BGRA bytes).
inline constexpr int kCursorSize = 16;
inline constexpr std::uint8_t kCursorBlue = 0x20, kCursorGreen = 0xE0, kCursorRed = 0x30;

class VideoProducer {
 public:
  // Connects through `fd` (taken) and waits (bounded) until its node exists. Throws saying why.
  VideoProducer(int fd, ProducerOptions options = {});
  ~VideoProducer();

  std::uint32_t nodeId() const { return nodeId_; }
  const ProducerOptions& options() const { return options_; }
  // Waits (bounded) until a consumer is linked and buffers flow.
  bool waitStreaming(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Sends one buffer. False when no buffer was free or the stream does not run.
  bool push(const ProducedFrame& frame);
  // Removes the node (its consumers see it go).
  void disconnect();
  // Offers only this size from now on: the stream agrees on it anew, with new buffers.
  void resize(int width, int height);
  int negotiatedWidth();

 private:
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);
  void fill(struct spa_buffer& buffer, const ProducedFrame& frame);
  const spa_pod* format(spa_pod_builder& b) const;

  ProducerOptions options_;
  wayland::PwLoop loop_;
  wayland::ContextPtr context_;
  wayland::CorePtr core_;
  wayland::StreamPtr stream_;
  spa_hook listener_{};
  std::uint32_t nodeId_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  std::uint32_t cursorId_ = 1;
  std::set<const void*> painted_;  // under the loop's lock
  int negotiatedWidth_ = 0;        // under the loop's lock
};

}  // namespace scm::test
