#include "CaptureModule/platform/wayland/PwStream.h"

// The SPA pod builder and PipeWire's method macros are GNU statement expressions.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <linux/dma-buf.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "CaptureModule/platform/frames/CursorImage.h"
#include "CaptureModule/platform/frames/Scaler.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "CaptureModule/platform/wayland/PwFramePool.h"
#include "CaptureModule/platform/wayland/PwLoop.h"

namespace scm::wayland {

namespace {

using Clock = std::chrono::steady_clock;

rt::ErrorRef pipeWireError(PipeWireError code, std::string message) {
  return rt::makeError(std::string(kPipeWireErrorDomain), code, std::move(message));
}

media::Time monotonicTime(Clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  return media::makeTime(ns.count(), 1000000000);
}

std::string describe(const PwStreamOptions& options) {
  return options.name.empty() ? "node " + std::to_string(options.nodeId)
                              : options.name + " (node " + std::to_string(options.nodeId) + ")";
}

// DRM_FORMAT_MOD_LINEAR: rows one after the other, as in shared memory.
constexpr std::uint64_t kLinearModifier = 0;

// Brackets the CPU's reading of a DMA-BUF, so that the producer's writes are seen (a no-op,
// refused, for memory that is not a DMA-BUF).
void syncDmaBuf(const spa_data& data, std::uint64_t flags) {
  if (data.type != SPA_DATA_DmaBuf || data.fd < 0) return;
  dma_buf_sync sync{flags | DMA_BUF_SYNC_READ};
  while (::ioctl(static_cast<int>(data.fd), DMA_BUF_IOCTL_SYNC, &sync) < 0 && errno == EINTR) {
  }
}

// The formats a stream takes: red and blue in either order, with or without alpha.
bool redFirst(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}
bool supported(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA || redFirst(format);
}

// Copies a blue-first picture with its alpha set to 255 (the fourth byte of BGRx is undefined).
void copyOpaque(const PictureView& picture, std::uint8_t* frame, std::size_t stride) {
  for (int row = 0; row < picture.height; ++row) {
    // Rows of both start on 4-byte boundaries (checked by the caller), so whole pixels are
    // moved at once and the loop vectorises.
    const auto* from = reinterpret_cast<const std::uint32_t*>(
        picture.pixels + static_cast<std::size_t>(row) * picture.stride);
    auto* to = reinterpret_cast<std::uint32_t*>(frame + static_cast<std::size_t>(row) * stride);
    for (int i = 0; i < picture.width; ++i) to[i] = from[i] | 0xFF000000u;
  }
}

}  // namespace

// Everything the stream's threads share. The loop thread's callbacks get it as their data and
// so never outlive it: stop() ends them before the last reference can go.
//
// Locks, always taken in this order: `work` (held by the frame work and the handlers, and by
// stop) → the loop's lock (held by every PipeWire callback) → `mutex` (the hand-over between
// the loop thread and the frame work).
struct PwStream::State : std::enable_shared_from_this<PwStream::State> {
  PwStreamOptions options;
  PwFrameHandler onFrame;
  PwFaultHandler onFault;
  std::chrono::nanoseconds interval;

  std::unique_ptr<PwLoop> loop;
  ContextPtr context;  // these three only under the loop's lock, or with its thread ended
  CorePtr core;
  StreamPtr stream;
  spa_hook coreListener{};
  spa_hook streamListener{};

  std::mutex work;
  std::thread::id workThread;  // the thread holding `work`, so a handler may call stop()
  bool stopped = false;        // under `work`
  std::atomic<bool> stopping{false};
  bool faulted = false;  // under `work`
  bool opened = false;   // under `work`: the completion ran, frames may follow

  std::mutex mutex;                              // guards the fields below
  std::function<void(rt::ErrorRef)> finishOpen;  // taken once: success, failure or time-out
  bool faultPosted = false;
  bool workPosted = false;  // a frame work (or its timer) is on its way
  pw_buffer* pending = nullptr;
  BufferMeta pendingMeta;
  Clock::time_point pendingAt;
  bool pendingCounted = false;  // counted as skipped once already
  // Since the last frame (nullopt: the whole picture, as for the first frame).
  std::optional<std::vector<Region>> damage;
  std::optional<std::vector<Region>> lastDamage;
  int width = 0, height = 0;  // the negotiated format
  std::uint32_t format = 0;
  frames::CursorImage cursor;  // position in buffer coordinates
  bool cursorMoved = false;    // and no picture came with the move: redraw the last frame

  // Frame work only (under `work`).
  std::unique_ptr<PwFramePool> pool;
  frames::FitRect fit;
  int fittedWidth = 0, fittedHeight = 0;
  std::uint64_t layout = 1;
  Clock::time_point nextFrameAt{};
  std::chrono::nanoseconds paceCredit{};
  Clock::time_point paceCreditAt{};
  std::unique_ptr<asio::steady_timer> timer;
  std::unique_ptr<asio::steady_timer> openTimer;
  // The last frame delivered, so that a cursor that moves over an unchanged picture is drawn
  // anew without a picture: its pool slot (whose memory keeps the frame once it comes back),
  // the frame itself while someone holds it, and the pixels its cursor covers.
  struct Shown {
    bool valid = false;
    std::size_t slot = 0;
    std::weak_ptr<media::PixelBuffer> buffer;
    Region under;
    std::vector<std::uint8_t> saved;
    double scale = 1;
    int offsetX = 0, offsetY = 0, cropX = 0, cropY = 0;
  } shown;

  std::atomic<std::uint64_t> delivered{0}, skipped{0}, empties{0}, corrupted{0}, rejected{0},
      replaced{0}, received{0};

  // Loop thread.
  static void onCoreError(void* data, std::uint32_t id, int seq, int res, const char* message);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param);
  static void onProcess(void* data);
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);
  void takeBuffers();
  void postWork();  // with `mutex` held
  void fail(rt::ErrorRef error);

  // Worker pool.
  void runWork();
  // With the loop's lock held (`loopLock`), which it releases once the buffer is given back.
  bool produce(pw_buffer* buffer, const BufferMeta& meta, Clock::time_point at,
               std::unique_ptr<PwLoop::Lock>& loopLock);
  bool redrawCursor(Clock::time_point at);
  // Runs one frame's work, counted as the worker's busy time.
  template <typename Work>
  bool busy(Work work) {
    const std::shared_ptr<sc::StreamHealth> health = options.health.lock();
    if (health) health->noteWorkBegan();
    struct End {
      sc::StreamHealth* health;
      ~End() {
        if (health) health->noteWorkEnded();
      }
    } end{health.get()};
    return work();
  }
  void drawCursor(PwFramePool::Frame& frame, frames::CursorImage pointer);
  void deliver(PwFramePool::Frame& frame, Clock::time_point at);
  void completeOpen(rt::ErrorRef error);
  void armTimer(Clock::time_point at);
  void shutdown();
};

namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = &PwStream::State::onCoreError;
  return events;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = &PwStream::State::onStateChanged;
  events.param_changed = &PwStream::State::onParamChanged;
  events.process = &PwStream::State::onProcess;
  events.add_buffer = &PwStream::State::onAddBuffer;
  events.remove_buffer = &PwStream::State::onRemoveBuffer;
  return events;
}();

// The formats offered: the four 4-byte orders, any size (the configured one preferred), any
// rate; in shared memory, or (`linearDmaBuf`) as DMA-BUF with the linear layout, the one a
// mapping reads as rows.
const spa_pod* buildFormat(spa_pod_builder& b, int width, int height, bool linearDmaBuf) {
  spa_rectangle preferred{static_cast<std::uint32_t>(width > 0 ? width : 1920),
                          static_cast<std::uint32_t>(height > 0 ? height : 1080)};
  spa_rectangle smallest{1, 1}, largest{16384, 16384};
  spa_fraction rate{0, 1}, slowest{0, 1}, fastest{1000, 1};
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(
      &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest), 0);
  if (linearDmaBuf) {
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(&b, static_cast<std::int64_t>(kLinearModifier));
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

const spa_pod* buildMeta(spa_pod_builder& b, std::uint32_t type, std::size_t size) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(type),
      SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(size))));
}

const spa_pod* buildMetaRange(spa_pod_builder& b, std::uint32_t type, std::size_t preferred,
                              std::size_t smallest, std::size_t largest) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(type),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(static_cast<int>(preferred), static_cast<int>(smallest),
                               static_cast<int>(largest))));
}

}  // namespace

// ---- the loop thread ----

void PwStream::State::onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
  auto& self = *static_cast<State*>(data);
  if (id != PW_ID_CORE) return;  // an object's own error reaches it (the stream's state)
  std::string what = message ? message : std::strerror(-res);
  self.fail(pipeWireError(res == -EPIPE ? kPipeWireErrorLost : kPipeWireErrorStreamFailed,
                          "The PipeWire connection of " + describe(self.options) +
                              (res == -EPIPE ? " was lost: " : " failed: ") + what));
}

void PwStream::State::onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                                     const char* error) {
  auto& self = *static_cast<State*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::string what = error ? error : "unknown error";
    const bool gone = what.find("removed") != std::string::npos;
    self.fail(
        pipeWireError(gone ? kPipeWireErrorNodeRemoved : kPipeWireErrorStreamFailed,
                      "The PipeWire stream of " + describe(self.options) + " failed: " + what));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED &&
             !self.stopping.load()) {
    // The server unlinked us: the node is gone (a stream that does not reconnect).
    self.fail(pipeWireError(kPipeWireErrorNodeRemoved,
                            "The PipeWire node of " + describe(self.options) + " went away"));
  }
}

void PwStream::State::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto& self = *static_cast<State*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0 || !supported(info.format) ||
      info.size.width == 0 || info.size.height == 0 ||
      ((info.flags & SPA_VIDEO_FLAG_MODIFIER) && info.modifier != kLinearModifier)) {
    self.fail(pipeWireError(kPipeWireErrorStreamFailed,
                            "The PipeWire stream of " + describe(self.options) +
                                " agreed on a format that cannot be used"));
    return;
  }
  {
    std::lock_guard lock(self.mutex);
    self.width = static_cast<int>(info.size.width);
    self.height = static_cast<int>(info.size.height);
    self.format = info.format;
  }
  std::uint8_t bytes[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, bytes, sizeof bytes);
  const spa_pod* params[5];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((info.flags & SPA_VIDEO_FLAG_MODIFIER)
                                   ? 1 << SPA_DATA_DmaBuf
                                   : (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = buildMeta(b, SPA_META_Header, sizeof(spa_meta_header));
  params[2] = buildMeta(b, SPA_META_VideoCrop, sizeof(spa_meta_region));
  params[3] = buildMetaRange(b, SPA_META_Cursor, cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                             cursorMetaSize(kMaxCursorSize, kMaxCursorSize));
  params[4] = buildMetaRange(b, SPA_META_VideoDamage, sizeof(spa_meta_region) * kMaxDamageRegions,
                             sizeof(spa_meta_region), sizeof(spa_meta_region) * kMaxDamageRegions);
  pw_stream_update_params(self.stream.get(), params, 5);
  std::lock_guard lock(self.mutex);
  if (self.finishOpen)
    asio::post(tasks::pool(), [self = self.shared_from_this()] { self->completeOpen(nullptr); });
}

void PwStream::State::onProcess(void* data) { static_cast<State*>(data)->takeBuffers(); }

// PipeWire maps shared memory itself, never a DMA-BUF: a linear one is mapped here, read-only,
// for as long as the buffer lives.
void PwStream::State::onAddBuffer(void*, pw_buffer* buffer) {
  if (buffer->buffer->n_datas == 0) return;
  spa_data& data = buffer->buffer->datas[0];
  if (data.type != SPA_DATA_DmaBuf || data.data || data.fd < 0) return;
  void* mapped = ::mmap(nullptr, data.mapoffset + data.maxsize, PROT_READ, MAP_SHARED,
                        static_cast<int>(data.fd), 0);
  if (mapped == MAP_FAILED) return;  // no memory: its buffers count as empty
  data.data = static_cast<std::uint8_t*>(mapped) + data.mapoffset;
  buffer->user_data = mapped;
}

// A new format frees the old buffers; one still waiting for its turn goes with them.
void PwStream::State::onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto& self = *static_cast<State*>(data);
  if (buffer->user_data) {
    spa_data& memory = buffer->buffer->datas[0];
    ::munmap(buffer->user_data, memory.mapoffset + memory.maxsize);
    memory.data = nullptr;
    buffer->user_data = nullptr;
  }
  std::lock_guard lock(self.mutex);
  if (self.pending == buffer) self.pending = nullptr;
}

void PwStream::State::takeBuffers() {
  const auto at = Clock::now();
  pw_buffer* newest = nullptr;
  BufferMeta newestMeta;
  std::vector<Region> damageSeen;
  bool wholeDamage = false;
  const std::shared_ptr<sc::StreamHealth> health = options.health.lock();
  std::lock_guard lock(mutex);
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream.get())) {
    BufferMeta meta = readBufferMeta(*buffer->buffer);
    // A picture, or (showsCursor) a cursor that moved over the last one: a frame is due.
    bool change = false;
    if (meta.cursor.present) {
      const bool newImage = meta.cursor.bitmap.has_value();
      if (newImage) {
        cursor.width = meta.cursor.bitmap->width;
        cursor.height = meta.cursor.bitmap->height;
        cursor.pixels = std::move(meta.cursor.bitmap->pixels);
        meta.cursor.bitmap.reset();
        cursor.hotX = meta.cursor.hotX;
        cursor.hotY = meta.cursor.hotY;
      }
      if (meta.cursor.visible != cursor.visible || meta.cursor.x != cursor.x ||
          meta.cursor.y != cursor.y || newImage) {
        cursorMoved = true;
        change = options.showsCursor;
      }
      cursor.visible = meta.cursor.visible;
      cursor.x = meta.cursor.x;
      cursor.y = meta.cursor.y;
    }
    if (meta.corrupted || meta.empty) {
      ++(meta.corrupted ? corrupted : empties);
      pw_stream_queue_buffer(stream.get(), buffer);
      if (change && health) health->noteSourceChange();
      continue;
    }
    ++received;
    if (health) health->noteSourceChange();
    if (meta.damage)
      damageSeen.insert(damageSeen.end(), meta.damage->begin(), meta.damage->end());
    else
      wholeDamage = true;
    if (newest) {
      ++replaced;
      if (health) health->notePaced();  // came with a newer one: only the newest is read
      pw_stream_queue_buffer(stream.get(), newest);
    }
    newest = buffer;
    newestMeta = std::move(meta);
  }
  if (!newest) {
    if (cursorMoved && options.showsCursor) postWork();
    cursorMoved = cursorMoved && options.showsCursor;
    return;
  }
  cursorMoved = false;  // the new picture's frame draws the cursor where it is now
  if (damage && !wholeDamage)
    damage->insert(damage->end(), damageSeen.begin(), damageSeen.end());
  else
    damage.reset();
  if (pending) {
    ++replaced;
    // It waited for its turn (the pace); one that waited for a buffer counted as skipped.
    if (health && !pendingCounted) health->notePaced();
    pw_stream_queue_buffer(stream.get(), pending);
  }
  pending = newest;
  pendingMeta = std::move(newestMeta);
  pendingAt = at;
  pendingCounted = false;
  postWork();
}

void PwStream::State::postWork() {
  if (workPosted || (!pending && !cursorMoved)) return;
  workPosted = true;
  asio::post(tasks::pool(), [self = shared_from_this()] { self->runWork(); });
}

void PwStream::State::fail(rt::ErrorRef error) {
  std::lock_guard lock(mutex);
  if (faultPosted) return;
  faultPosted = true;
  asio::post(tasks::pool(), [self = shared_from_this(), error = std::move(error)] {
    std::unique_lock hold(self->work);
    if (self->stopped) return;
    if (!self->opened) {
      hold.unlock();
      self->completeOpen(error);
      return;
    }
    if (self->faulted) return;
    self->faulted = true;
    rt::log("PipeWire: " + error->localizedDescription());
    self->workThread = std::this_thread::get_id();
    if (self->onFault) self->onFault(error);
    self->workThread = {};
  });
}

// ---- the worker pool ----

void PwStream::State::completeOpen(rt::ErrorRef error) {
  std::function<void(rt::ErrorRef)> finish;
  {
    std::lock_guard lock(mutex);
    finish = std::move(finishOpen);
    finishOpen = nullptr;
  }
  if (!finish) return;
  {
    std::lock_guard hold(work);
    if (openTimer) openTimer->cancel();
  }
  finish(error);  // the stream's completion; stops the stream first when `error`
  if (error) return;
  {
    std::lock_guard hold(work);
    if (stopped) return;
    opened = true;
  }
  std::lock_guard lock(mutex);
  workPosted = false;
  postWork();
}

void PwStream::State::armTimer(Clock::time_point at) {
  if (!timer) timer = std::make_unique<asio::steady_timer>(tasks::pool());
  timer->expires_at(at);
  timer->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->runWork();
  });
}

void PwStream::State::runWork() {
  std::unique_lock hold(work);
  workThread = std::this_thread::get_id();
  struct Clear {
    std::thread::id& thread;
    ~Clear() { thread = {}; }
  } clear{workThread};
  for (;;) {
    if (stopped || faulted || !opened) {
      std::lock_guard lock(mutex);
      workPosted = false;
      return;
    }
    pw_buffer* buffer = nullptr;
    BufferMeta meta;
    Clock::time_point at;
    bool redraw = false;
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      if (!pending) {
        if (!cursorMoved || !shown.valid) {
          workPosted = false;
          cursorMoved = false;
          return;
        }
        if (now < nextFrameAt) {
          armTimer(nextFrameAt);  // workPosted stays: the timer runs the work
          return;
        }
        cursorMoved = false;
        redraw = true;
      }
    }
    if (redraw) {
      const bool drawn = busy([&] { return redrawCursor(Clock::now()); });
      if (drawn) continue;
      std::lock_guard lock(mutex);
      if (cursorMoved) return;  // it waits for a buffer to come back (the timer is armed)
      continue;
    }
    // Held until the picture is copied: PipeWire frees buffers (a new format) only on its loop
    // thread, so the one taken stays mapped.
    auto loopLock = std::make_unique<PwLoop::Lock>(*loop);
    {
      std::lock_guard lock(mutex);
      if (!pending) continue;
      const auto now = Clock::now();
      if (now < nextFrameAt) {
        armTimer(nextFrameAt);  // workPosted stays: the timer runs the work
        return;
      }
      if (!pool || !pool->hasFree()) {
        // Nothing to copy into (the host holds every buffer): the picture waits, and is
        // replaced by a newer one meanwhile, until a buffer comes back.
        if (pool && !pendingCounted) {
          ++skipped;
          pendingCounted = true;
          if (auto health = options.health.lock()) health->noteNoFreeBuffer();
        }
        if (pool) {
          armTimer(now + interval);
          return;
        }
      }
      buffer = pending;
      pending = nullptr;
      meta = std::move(pendingMeta);
      // A picture that waited for its turn is still the source's picture at its turn (a newer
      // one would have replaced it): its time is its turn, so frames keep the interval.
      at = std::max(pendingAt, nextFrameAt);
    }
    busy([&] { return produce(buffer, meta, at, loopLock); });
  }
}

// Copies one picture into a pool buffer, gives the PipeWire buffer back and hands the frame
// on. False when there was no frame.
bool PwStream::State::produce(pw_buffer* buffer, const BufferMeta& meta, Clock::time_point at,
                              std::unique_ptr<PwLoop::Lock>& loopLock) {
  auto giveBack = [&] {
    pw_stream_queue_buffer(stream.get(), buffer);
    loopLock.reset();
  };
  int width, height;
  std::uint32_t format;
  frames::CursorImage pointer;
  std::optional<std::vector<Region>> frameDamage;
  {
    std::lock_guard lock(mutex);
    width = this->width;
    height = this->height;
    format = this->format;
    if (options.showsCursor) pointer = cursor;
    frameDamage = std::move(damage);
    damage = std::vector<Region>{};
  }
  std::string why;
  auto picture = locatePicture(*buffer->buffer, width, height, meta.crop, &why);
  if (!picture) {
    ++rejected;
    giveBack();
    return false;
  }
  const int frameWidth = options.width > 0 ? options.width : picture->width;
  const int frameHeight = options.height > 0 ? options.height : picture->height;
  if (!pool || pool->width() != frameWidth || pool->height() != frameHeight) {
    pool = std::make_unique<PwFramePool>(frameWidth, frameHeight, options.queueDepth);
    fittedWidth = fittedHeight = 0;
    shown = Shown{};
  }
  PwFramePool::Frame frame = pool->acquire();
  if (!frame.buffer) {
    ++skipped;
    if (auto health = options.health.lock()) health->noteNoFreeBuffer();
    giveBack();
    return false;
  }
  const std::size_t stride = pool->bytesPerRow();
  frames::FitRect fit{0, 0, frameWidth, frameHeight};
  double scale = 1.0;
  bool opaque = false;
  syncDmaBuf(buffer->buffer->datas[0], DMA_BUF_SYNC_START);
  if (picture->width == frameWidth && picture->height == frameHeight) {
    const bool aligned =
        (reinterpret_cast<std::uintptr_t>(picture->pixels) | picture->stride) % 4 == 0;
    if (redFirst(format) || !aligned) {
      libyuv::ARGBCopy(picture->pixels, static_cast<int>(picture->stride), frame.pixels,
                       static_cast<int>(stride), frameWidth, frameHeight);
    } else {
      copyOpaque(*picture, frame.pixels, stride);  // one pass instead of a copy and an alpha pass
      opaque = true;
    }
    *frame.layout = 0;  // no bars in it any more
  } else {
    if (picture->width != fittedWidth || picture->height != fittedHeight) {
      this->fit = frames::fitInside(picture->width, picture->height, frameWidth, frameHeight);
      fittedWidth = picture->width;
      fittedHeight = picture->height;
      ++layout;
    }
    fit = this->fit;
    scale = static_cast<double>(fit.width) / picture->width;
    frames::scaleInto(picture->pixels, picture->stride, picture->width, picture->height,
                      frame.pixels, stride, frameWidth, frameHeight, fit, *frame.layout != layout);
    *frame.layout = layout;
  }
  syncDmaBuf(buffer->buffer->datas[0], DMA_BUF_SYNC_END);
  giveBack();  // copied: the producer may paint into it again
  std::uint8_t* inside =
      frame.pixels + static_cast<std::size_t>(fit.y) * stride + static_cast<std::size_t>(fit.x) * 4;
  if (redFirst(format))  // the one place where red-first pictures become blue-first
    libyuv::ABGRToARGB(inside, static_cast<int>(stride), inside, static_cast<int>(stride),
                       fit.width, fit.height);
  if (!opaque) frames::makeOpaque(frame.pixels, stride, fit.x, fit.y, fit.width, fit.height);
  {
    std::lock_guard lock(mutex);
    lastDamage = std::move(frameDamage);
  }
  shown.valid = options.showsCursor;
  shown.scale = scale;
  shown.offsetX = fit.x;
  shown.offsetY = fit.y;
  shown.cropX = meta.crop ? meta.crop->x : 0;
  shown.cropY = meta.crop ? meta.crop->y : 0;
  shown.saved.clear();
  if (options.showsCursor) drawCursor(frame, std::move(pointer));
  deliver(frame, at);
  return true;
}

// Draws the cursor (in buffer coordinates) into a frame laid out as the last one shown, and
// keeps the pixels it covers.
void PwStream::State::drawCursor(PwFramePool::Frame& frame, frames::CursorImage pointer) {
  pointer.x -= shown.cropX;
  pointer.y -= shown.cropY;
  const int frameWidth = pool->width(), frameHeight = pool->height();
  const std::size_t stride = pool->bytesPerRow();
  const int left =
      shown.offsetX + static_cast<int>(std::lround(pointer.x * shown.scale)) - pointer.hotX;
  const int top =
      shown.offsetY + static_cast<int>(std::lround(pointer.y * shown.scale)) - pointer.hotY;
  const int x0 = std::clamp(left, 0, frameWidth),
            x1 = std::clamp(left + pointer.width, 0, frameWidth);
  const int y0 = std::clamp(top, 0, frameHeight),
            y1 = std::clamp(top + pointer.height, 0, frameHeight);
  shown.under = Region{x0, y0, x1 - x0, y1 - y0};
  shown.saved.clear();
  if (!pointer.visible) shown.under = Region{};
  for (int row = 0; row < shown.under.height; ++row) {
    const std::uint8_t* line = frame.pixels + static_cast<std::size_t>(y0 + row) * stride +
                               static_cast<std::size_t>(x0) * 4;
    shown.saved.insert(shown.saved.end(), line,
                       line + static_cast<std::size_t>(shown.under.width) * 4);
  }
  pointer.draw(frame.pixels, stride, frameWidth, frameHeight, shown.scale, shown.offsetX,
               shown.offsetY);
}

// A frame of the last picture with the cursor where it is now; false when there is none to
// make (every buffer held: the move waits; the last frame's memory gone).
bool PwStream::State::redrawCursor(Clock::time_point at) {
  if (!pool) return false;
  PwFramePool::Frame frame = pool->acquire(shown.slot);
  if (!frame.buffer) {
    std::lock_guard lock(mutex);
    cursorMoved = true;
    armTimer(at + interval);
    return false;
  }
  const std::size_t stride = pool->bytesPerRow();
  if (frame.index != shown.slot) {
    auto last = shown.buffer.lock();
    if (!last || last->dataSize() < stride * static_cast<std::size_t>(pool->height())) {
      shown.valid = false;
      return false;
    }
    std::memcpy(frame.pixels, last->baseAddress(),
                stride * static_cast<std::size_t>(pool->height()));
    *frame.layout = layout;
  }
  for (int row = 0; row < shown.under.height; ++row)
    std::memcpy(frame.pixels + static_cast<std::size_t>(shown.under.y + row) * stride +
                    static_cast<std::size_t>(shown.under.x) * 4,
                shown.saved.data() + static_cast<std::size_t>(row) * shown.under.width * 4,
                static_cast<std::size_t>(shown.under.width) * 4);
  frames::CursorImage pointer;
  {
    std::lock_guard lock(mutex);
    pointer = cursor;
  }
  drawCursor(frame, std::move(pointer));
  deliver(frame, at);
  return true;
}

void PwStream::State::deliver(PwFramePool::Frame& frame, Clock::time_point at) {
  shown.slot = frame.index;
  shown.buffer = frame.buffer;
  auto sample = media::SampleBuffer::makeVideo(std::move(frame.buffer), monotonicTime(at),
                                               media::kTimeInvalid);
  // The pace: one frame an interval on average, none closer than 7/8 of one; the allowance
  // grows with the time that passes, up to two intervals' worth, so a source painting at the
  // stream's own rate is taken right after each paint instead of drifting against it.
  paceCredit = std::min(paceCredit + (at - paceCreditAt), 2 * interval) - interval;
  paceCreditAt = at;
  nextFrameAt =
      at + std::max<std::chrono::nanoseconds>(interval - interval / 8, interval - paceCredit);
  ++delivered;
  if (onFrame) onFrame(std::move(sample));
}

void PwStream::State::shutdown() {
  if (loop) loop->stop();  // joins the loop thread: no callback from here on
  if (stream) spa_hook_remove(&streamListener);
  if (core) spa_hook_remove(&coreListener);
  stream.reset();
  core.reset();
  context.reset();
  loop.reset();
}

// ---- the stream ----

PwStream::PwStream(Token, std::shared_ptr<State> state) : state_(std::move(state)) {}

PwStream::~PwStream() { stop(); }

void PwStream::open(PwStreamOptions options, PwFrameHandler onFrame, PwFaultHandler onFault,
                    std::function<void(std::shared_ptr<PwStream>, rt::ErrorRef)> completion) {
  auto state = std::make_shared<State>();
  state->interval = options.minimumFrameInterval > std::chrono::nanoseconds::zero()
                        ? options.minimumFrameInterval
                        : std::chrono::nanoseconds(1000000000 / 60);
  state->options = std::move(options);
  state->onFrame = std::move(onFrame);
  state->onFault = std::move(onFault);
  auto stream = std::make_shared<PwStream>(Token{}, state);
  auto& o = state->options;
  auto fail = [&](std::string message) {
    {
      std::lock_guard lock(state->mutex);
      state->finishOpen = nullptr;
    }
    auto error = pipeWireError(kPipeWireErrorConnect, "Cannot open the PipeWire stream of " +
                                                          describe(o) + ": " + message);
    stream->stop();
    asio::post(tasks::pool(),
               [completion = std::move(completion), error] { completion(nullptr, error); });
  };
  if (o.remoteFd < 0) return fail("no PipeWire remote was given");
  state->finishOpen = [completion, weak = std::weak_ptr<PwStream>(stream),
                       held = stream](rt::ErrorRef error) mutable {
    auto self = std::move(held);
    if (error) {
      self->stop();
      completion(nullptr, std::move(error));
    } else {
      completion(std::move(self), nullptr);
    }
  };
  try {
    state->loop = std::make_unique<PwLoop>();
  } catch (const std::exception& e) {
    ::close(o.remoteFd);
    return fail(e.what());
  }
  // Made under the loop's lock; a failure is told once the lock is released, since stopping
  // the loop joins its thread.
  auto connect = [&]() -> std::string {
    PwLoop::Lock lock(*state->loop);
    // Buffers are copied at once, so locking them into memory (what PipeWire does for a
    // process that may) would only cost a pass over every new buffer.
    state->context.reset(pw_context_new(state->loop->loop(),
                                        pw_properties_new("mem.allow-mlock", "false", nullptr), 0));
    if (!state->context) {
      ::close(o.remoteFd);
      return std::string("no PipeWire context: ") + std::strerror(errno);
    }
    state->core.reset(pw_context_connect_fd(state->context.get(), o.remoteFd, nullptr, 0));
    if (!state->core) return std::string("the remote does not answer: ") + std::strerror(errno);
    pw_core_add_listener(state->core.get(), &state->coreListener, &kCoreEvents, state.get());
    state->stream.reset(
        pw_stream_new(state->core.get(), o.name.empty() ? "scm-capture" : o.name.c_str(),
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!state->stream) return std::string("no stream: ") + std::strerror(errno);
    pw_stream_add_listener(state->stream.get(), &state->streamListener, &kStreamEvents,
                           state.get());
    std::uint8_t bytes[2048];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, bytes, sizeof bytes);
    // Shared memory first; DMA-BUF where the producer has nothing else.
    const spa_pod* params[2] = {buildFormat(b, o.width, o.height, false),
                                buildFormat(b, o.width, o.height, true)};
    // The node id is the target id: WirePlumber reads a number in target.object as a serial.
    const int result = pw_stream_connect(
        state->stream.get(), PW_DIRECTION_INPUT, o.nodeId,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_DONT_RECONNECT),
        params, 2);
    if (result < 0) return std::string("cannot connect: ") + std::strerror(-result);
    return {};
  };
  if (auto failure = connect(); !failure.empty()) return fail(failure);
  std::lock_guard hold(state->work);
  state->openTimer = std::make_unique<asio::steady_timer>(tasks::pool());
  state->openTimer->expires_after(state->options.openBound);
  state->openTimer->async_wait([weak = std::weak_ptr<State>(state)](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock())
      self->completeOpen(pipeWireError(kPipeWireErrorTimedOut,
                                       "The PipeWire stream of " + describe(self->options) +
                                           " agreed on no format within " +
                                           std::to_string(self->options.openBound.count()) +
                                           " ms (it takes BGRx, BGRA, RGBx or RGBA in shared "
                                           "memory, not DMA-BUF)"));
  });
}

void PwStream::stop() {
  auto& s = *state_;
  // Every stop holds `work` while it shuts down, so two never overlap and a later one finds
  // everything ended; from inside a handler this thread already holds it, and the work in
  // progress touches nothing of PipeWire's after the handler.
  std::unique_lock hold(s.work, std::defer_lock);
  if (s.workThread != std::this_thread::get_id()) hold.lock();
  s.stopped = true;
  s.stopping = true;
  if (s.timer) s.timer->cancel();
  if (s.openTimer) s.openTimer->cancel();
  s.shutdown();
  std::lock_guard lock(s.mutex);
  s.pending = nullptr;  // went with the stream
  s.cursorMoved = false;
}

std::uint64_t PwStream::framesDelivered() const { return state_->delivered.load(); }
std::uint64_t PwStream::framesSkipped() const { return state_->skipped.load(); }
std::uint64_t PwStream::emptyBuffersDropped() const { return state_->empties.load(); }
std::uint64_t PwStream::corruptedBuffersDropped() const { return state_->corrupted.load(); }
std::uint64_t PwStream::buffersRejected() const { return state_->rejected.load(); }
std::uint64_t PwStream::buffersReplaced() const { return state_->replaced.load(); }
std::uint64_t PwStream::picturesReceived() const { return state_->received.load(); }

int PwStream::sourceWidth() const {
  std::lock_guard lock(state_->mutex);
  return state_->width;
}

int PwStream::sourceHeight() const {
  std::lock_guard lock(state_->mutex);
  return state_->height;
}

std::optional<std::vector<Region>> PwStream::lastFrameDamage() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastDamage;
}

}  // namespace scm::wayland
