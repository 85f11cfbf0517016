#pragma once
// One PipeWire video stream from a remote (the ScreenCast portal's, or any PipeWire server's):
// connects to a node, takes its pictures and hands them on as BGRA video samples with opaque
// alpha at the configured size. Made through open(); owned by the capture stream that uses it
// (std::shared_ptr). Its PipeWire callbacks run on its own loop thread and only hand buffers
// on; frames are made and every handler runs on the worker pool.
//
// - Formats: BGRx or BGRA (RGBx/RGBA accepted and swapped), any size, any rate; buffers in
//   MemFd or MemPtr memory, or else DMA-BUF with the linear modifier only (mapped read-only
//   and read as rows, each read bracketed by DMA_BUF_IOCTL_SYNC). Tiled or compressed layouts
//   are not offered: they would need a GPU import. A producer with nothing else fails to agree
//   on a format, and the open fails in its bound saying so.
// - Metadata asked for: header, crop, cursor (bitmaps up to 256 × 256), damage (16 regions).
// - The loop thread dequeues every waiting buffer, reads the cursor of each, keeps the newest
//   with a picture and gives the rest back; the worker copies that one into a pool buffer
//   (crop honoured, scaled to fit with black bars, the cursor drawn) and gives it back at once.
//   Empty (metadata only) and corrupted buffers are dropped, a crop outside the buffer rejects
//   it. A source that does not change sends nothing and costs nothing.
// - Cursor (showsCursor): the metadata's cursor, drawn unscaled at its scaled position after
//   the picture; a move that comes without a picture gives a frame of the last picture with
//   the cursor moved (the pixels under the old one are kept for that).
// - Pace: minimumFrameInterval (zero: 60 a second) is an allowance; a picture that comes too
//   early waits for its turn, and a newer one replaces it meanwhile.
// - Times: steady_clock ns when the buffer was taken (or, for one that waited for its turn,
//   its turn), timescale 1e9.
// - Faults (the stream's error, PipeWire lost, the node gone) reach onFault once; no frame
//   follows. stop() is bounded and idempotent; no handler runs or begins once it returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureModule/platform/capture/StreamHealth.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/wayland/BufferMeta.h"

namespace scm::wayland {

inline constexpr std::string_view kPipeWireErrorDomain = "PipeWire";
enum PipeWireError : std::int64_t {
  kPipeWireErrorConnect = 1,       // the remote could not be reached or the stream made
  kPipeWireErrorTimedOut = 2,      // no format agreed within the bound
  kPipeWireErrorStreamFailed = 3,  // the stream reported an error
  kPipeWireErrorLost = 4,          // the connection to PipeWire was lost
  kPipeWireErrorNodeRemoved = 5,   // the node the stream was linked to went away
};

struct PwStreamOptions {
  int remoteFd = -1;          // from OpenPipeWireRemote; PwStream takes ownership
  std::uint32_t nodeId = 0;   // the portal stream's node id (target id of pw_stream_connect)
  int width = 0, height = 0;  // the configured frame size (0: the source's own size)
  std::chrono::nanoseconds minimumFrameInterval{};  // zero: 60 a second
  bool showsCursor = true;
  int queueDepth = 3;                          // pixel buffers in the pool; all held: frame skipped
  std::string name;                            // for log lines and error messages
  std::chrono::milliseconds openBound{10000};  // for the format to be agreed
  // Where the stream counts its health, while it is there: each picture (and, showsCursor, each
  // cursor move) as a source change; a picture given back unread for a newer one as paced,
  // unless it waited for a buffer, which counts once as no free buffer; the worker busy for
  // each frame's copy. Frames handed over are the capture stream's to count.
  std::weak_ptr<sc::StreamHealth> health;
};

// Called on the worker pool (never on PipeWire's thread) for each new frame: a video sample
// buffer (BGRA, opaque alpha, pts on steady_clock ns, timescale 1e9) whose pixel buffer comes
// from the pool.
using PwFrameHandler = std::function<void(media::SampleBufferRef)>;
// Called once, on the worker pool, when the stream ends by itself (PipeWire lost, the node
// removed, a stream error); no frame follows it.
using PwFaultHandler = std::function<void(rt::ErrorRef)>;

class PwStream {
  struct Token {};

 public:
  // Connects and waits (bounded) for the format; completion once, on the worker pool, with
  // the stream and null, or null and the error. No frame is handed on before it.
  static void open(PwStreamOptions options, PwFrameHandler onFrame, PwFaultHandler onFault,
                   std::function<void(std::shared_ptr<PwStream>, rt::ErrorRef)> completion);
  // Ends delivery: once it returns no handler runs or begins. Bounded. Idempotent; may be
  // called from inside a handler.
  void stop();
  ~PwStream();  // stops

  // Counters for tests and benchmarks.
  std::uint64_t framesDelivered() const;
  std::uint64_t framesSkipped() const;            // every pool buffer was held
  std::uint64_t emptyBuffersDropped() const;      // size-0 chunk or no memory: metadata only
  std::uint64_t corruptedBuffersDropped() const;  // flagged corrupted
  std::uint64_t buffersRejected() const;          // crop outside the buffer, memory too small
  std::uint64_t buffersReplaced() const;          // given back unread for a newer one
  std::uint64_t picturesReceived() const;         // buffers with a picture, read or replaced
  // The negotiated source size and whether its bytes come red first (RGBx/RGBA).
  int sourceWidth() const;
  int sourceHeight() const;
  // Damage regions (in buffer coordinates) gathered for the last frame delivered since the
  // frame before it; nullopt when some buffer carried none (the whole picture may have
  // changed). Kept for copying only what changed, later.
  std::optional<std::vector<Region>> lastFrameDamage() const;

  struct State;
  PwStream(Token, std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace scm::wayland
