/*
 * Receives one PipeWire video stream and keeps its newest frame as a tightly packed copy. The
 * constructor connects the stream and starts a thread loop; format, error and buffer callbacks
 * then run on that loop and write into State. Readers on the owner's side take State's mutex, and
 * nextFrame() sleeps on its condition variable until a callback reports a frame or an error.
 * Teardown stops the loop before it destroys the objects the callbacks use.
 */
#include "programs/harness/PipeWireFrames.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace scm::harness {

struct PipeWireFrames::State {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Written by onParamChanged and read by onProcess, which both run on the loop's thread because
  // the stream is connected without the real-time process flag. That is why it sits outside the
  // mutex.
  spa_video_info_raw format{};

  mutable std::mutex mutex;  // guards the fields below
  std::condition_variable arrived;
  std::optional<Picture> newest;
  std::uint64_t frames = 0;
  // Never cleared once set; nextFrame() treats a non-empty text as the end of waiting.
  std::string error;
};

namespace {

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<PipeWireFrames::State*>(data);
  if (state != PW_STREAM_STATE_ERROR) return;
  std::lock_guard lock(s->mutex);
  // The fallback text matters: an empty string would read as "no error" and leave nextFrame()
  // waiting for its full bound.
  s->error = error ? error : "stream error";
  s->arrived.notify_all();
}

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<PipeWireFrames::State*>(data);
  // A null param means the format was withdrawn; the last parsed one is then kept.
  if (!param || id != SPA_PARAM_Format) return;
  spa_video_info_raw raw{};
  if (spa_format_video_raw_parse(param, &raw) < 0) return;
  s->format = raw;
  // Window streams carry their window as the crop region of a monitor-sized buffer.
  std::uint8_t storage[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* meta = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  // This answers the format while buffers are still being negotiated, so that they are allocated
  // with room for the crop region. Without it onProcess would find no crop and copy the full
  // monitor-sized buffer.
  pw_stream_update_params(s->stream, &meta, 1);
}

void onProcess(void* data) {
  auto* s = static_cast<PipeWireFrames::State*>(data);
  // Only the newest buffer matters; older ones go back at once.
  pw_buffer* newest = nullptr;
  // Each dequeued buffer must be queued again, or the stream runs out of buffers to fill. The loop
  // returns the previous one as soon as a newer one turns up, so at most one is held when it ends.
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
    if (newest) pw_stream_queue_buffer(s->stream, newest);
    newest = b;
  }
  if (!newest) return;
  spa_buffer* buf = newest->buffer;
  const spa_data& d = buf->datas[0];
  if (d.data && d.chunk->size > 0) {
    int x = 0, y = 0;
    int w = static_cast<int>(s->format.size.width), h = static_cast<int>(s->format.size.height);
    auto* crop = static_cast<spa_meta_region*>(
        spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    // Without a valid crop region, x and y stay 0 and the negotiated size is the picture, as for a
    // monitor stream.
    if (crop && spa_meta_region_is_valid(crop)) {
      x = crop->region.position.x;
      y = crop->region.position.y;
      w = static_cast<int>(crop->region.size.width);
      h = static_cast<int>(crop->region.size.height);
    }
    const int stride =
        d.chunk->stride ? d.chunk->stride : static_cast<int>(s->format.size.width) * 4;
    // Bytes from the chunk's start to the end of the last cropped row, which is counted to its
    // last pixel and not to its full stride. With stride 5120 and a 200 × 100 crop at (100, 50):
    // 149 × 5120 + 300 × 4 = 764080. A frame reaching past maxsize is skipped and not counted.
    const std::size_t needed = static_cast<std::size_t>(y + h - 1) * stride + (x + w) * 4;
    if (w > 0 && h > 0 && d.chunk->offset + needed <= d.maxsize) {
      Picture p;
      p.width = w;
      p.height = h;
      p.bgra.resize(static_cast<std::size_t>(w) * h * 4);
      const auto* base = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
      // Source rows are a stride apart, the copy's rows w × 4 bytes. In the example above, row 0
      // is read from byte 50 × 5120 + 400 = 256400 and row 1 lands at byte 800 of the copy.
      for (int row = 0; row < h; ++row)
        std::memcpy(p.bgra.data() + static_cast<std::size_t>(row) * w * 4,
                    base + static_cast<std::size_t>(y + row) * stride + x * 4,
                    static_cast<std::size_t>(w) * 4);
      p.received = std::chrono::steady_clock::now();
      // Locked only now, so that a reader waits for a move and not for the copying of a whole
      // picture.
      std::lock_guard lock(s->mutex);
      s->newest = std::move(p);
      ++s->frames;
      s->arrived.notify_all();
    }
  }
  // Reached for skipped buffers too; the pixels were copied out, so PipeWire may overwrite the
  // memory from here on.
  pw_stream_queue_buffer(s->stream, newest);
}

// The listener keeps a pointer to this table, so it must outlive the streams; hence a constant at
// namespace scope.
const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onStateChanged;
  e.param_changed = onParamChanged;
  e.process = onProcess;
  return e;
}();

}  // namespace

PipeWireFrames::PipeWireFrames(int fd, const std::string& runtimeDir, std::uint32_t node)
    : state_(std::make_unique<State>()) {
  pw_init(nullptr, nullptr);
  State& s = *state_;
  s.loop = pw_thread_loop_new("scm-harness-pw", nullptr);
  // No mlock of every mapped buffer (a one-off cost as root that only slows the tests).
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop),
                             pw_properties_new("mem.allow-mlock", "false", nullptr), 0);
  if (!s.loop || !s.context) {
    // PipeWire has not seen the descriptor yet, so it is closed by hand. Once passed to
    // pw_context_connect_fd() it belongs to PipeWire, also when that call fails.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make a PipeWire loop");
  }
  pw_thread_loop_lock(s.loop);
  if (fd >= 0) {
    s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
  } else {
    const std::string socket = runtimeDir + "/pipewire-0";
    s.core = pw_context_connect(s.context,
                                pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
  }
  if (!s.core) {
    pw_thread_loop_unlock(s.loop);
    std::string why = std::strerror(errno);
    pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
    throw std::runtime_error("cannot connect to PipeWire: " + why);
  }
  s.stream = pw_stream_new(s.core, "scm-harness-capture",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  pw_stream_add_listener(s.stream, &s.listener, &kEvents, &s);
  std::uint8_t storage[1024];
  // The finished format points into `storage`, which therefore has to stay alive until
  // pw_stream_connect() has returned. In each choice the first value is the preferred one: the 3
  // counts BGRx as the default plus the two alternatives, and the 0/1 minimum rate admits streams
  // of variable rate.
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  spa_rectangle size = SPA_RECTANGLE(1280, 720), smallest = SPA_RECTANGLE(1, 1),
                biggest = SPA_RECTANGLE(8192, 8192);
  spa_fraction rate = SPA_FRACTION(60, 1), least = SPA_FRACTION(0, 1), most = SPA_FRACTION(240, 1);
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                             SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &biggest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &least, &most)));
  // The node id goes in as the target id; WirePlumber would read target.object as a serial.
  int rc = pw_stream_connect(
      s.stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
      &format, 1);
  pw_thread_loop_unlock(s.loop);
  // The loop's thread starts last, when listener and stream are in place. The lock is already
  // released, as release() stops the loop and that must not happen with the lock held.
  if (rc < 0 || pw_thread_loop_start(s.loop) < 0) {
    // A throwing constructor gets no destructor call, so the cleanup is done here.
    release();
    throw std::runtime_error("cannot connect a PipeWire stream to node " + std::to_string(node));
  }
}

PipeWireFrames::~PipeWireFrames() { release(); }

// The order is the reverse of creation, except that the loop is stopped first: after that no
// callback can touch the stream or State. Resetting state_ makes a second call do nothing.
void PipeWireFrames::release() {
  if (!state_) return;
  State& s = *state_;
  if (s.loop) pw_thread_loop_stop(s.loop);
  if (s.stream) pw_stream_destroy(s.stream);
  if (s.core) pw_core_disconnect(s.core);
  if (s.context) pw_context_destroy(s.context);
  if (s.loop) pw_thread_loop_destroy(s.loop);
  state_.reset();
}

std::optional<Picture> PipeWireFrames::nextFrame(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  // Read under the same lock that wait_for() gives up, so a frame cannot slip in unnoticed between
  // the two. If `seen` is 7, the wait ends at 8 or more; when several frames came before this
  // thread woke, the newest is returned.
  const std::uint64_t seen = state_->frames;
  state_->arrived.wait_for(lock, bound,
                           [&] { return state_->frames > seen || !state_->error.empty(); });
  // Covers both the timeout and a stream error. After an earlier error the wait ends at once,
  // without using up the bound.
  if (state_->frames == seen) return std::nullopt;
  return state_->newest;
}

std::optional<Picture> PipeWireFrames::latest() const {
  std::lock_guard lock(state_->mutex);
  return state_->newest;
}

std::uint64_t PipeWireFrames::framesReceived() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::string PipeWireFrames::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

}  // namespace scm::harness
