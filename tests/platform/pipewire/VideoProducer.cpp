/*
 * Publishes a PipeWire video source node and hands out painted buffers on request. The constructor
 * connects the stream and returns once the node has an id; when a consumer settles the format, the
 * param callback answers with the buffer layout and metadata, and each push then dequeues, fills
 * and queues one buffer. Callbacks run on the loop's thread, so the test's thread touches the
 * stream, the options and the painted set under the loop's lock. The stream state alone has its
 * own mutex and condition variable, because a wait that held the loop's lock would keep the
 * callbacks from running.
 */
#include "tests/platform/pipewire/VideoProducer.h"

// The SPA pod builder and PipeWire's method macros are GNU statement expressions.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "programs/harness/Pattern.h"

namespace scm::test {

namespace {

// Only the version is set here: the callbacks are private members, which can be named only inside
// the class, so the constructor adds them to its copy.
const pw_stream_events kEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  return events;
}();

bool redFirst(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

}  // namespace

VideoProducer::VideoProducer(int fd, ProducerOptions options) : options_(options) {
  // Static because the listener keeps a pointer to this table, not a copy; it has to outlast every
  // producer's stream.
  static pw_stream_events events = [] {
    pw_stream_events e = kEvents;
    e.state_changed = &VideoProducer::onStateChanged;
    e.param_changed = &VideoProducer::onParamChanged;
    e.add_buffer = &VideoProducer::onAddBuffer;
    e.remove_buffer = &VideoProducer::onRemoveBuffer;
    return e;
  }();
  {
    // Held only while the stream is set up. It must be released before the wait below, or the loop
    // could not deliver the state changes being waited for.
    wayland::PwLoop::Lock lock(loop_);
    context_.reset(
        pw_context_new(loop_.loop(), pw_properties_new("mem.allow-mlock", "false", nullptr), 0));
    // Nothing else owns the descriptor yet, so it is closed here. From pw_context_connect_fd on it
    // belongs to PipeWire, which closes it on failure too.
    if (!context_) {
      ::close(fd);
      throw std::runtime_error("producer: no PipeWire context");
    }
    core_.reset(pw_context_connect_fd(context_.get(), fd, nullptr, 0));
    if (!core_) throw std::runtime_error("producer: the server does not answer");
    stream_.reset(
        pw_stream_new(core_.get(), "scm-test-source",
                      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE,
                                        "Video", PW_KEY_MEDIA_CATEGORY, "Source", PW_KEY_NODE_NAME,
                                        "scm-test-source", nullptr)));
    if (!stream_) throw std::runtime_error("producer: no stream");
    pw_stream_add_listener(stream_.get(), &listener_, &events, this);
    // The pod is built inside this array and params points into it, so the array has to live until
    // the connect call returns.
    std::uint8_t bytes[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, bytes, sizeof bytes);
    const spa_pod* params[1] = {format(b)};
    // DRIVER lets a queued buffer start the graph cycle, and MAP_BUFFERS gives fill() a pointer to
    // write through. ALLOC_BUFFERS makes this side supply the memory, which onAddBuffer does.
    if (pw_stream_connect(
            stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                         (options_.dmaBuf ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0)),
            params, 1) < 0)
      throw std::runtime_error("producer: cannot connect its stream");
  }
  {
    std::unique_lock lock(mutex_);
    // PAUSED is enough, since without a consumer the stream gets no further. ERROR also ends the
    // wait, so that a failure throws at once instead of after 20 seconds.
    if (!changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] {
                             return state_ == PW_STREAM_STATE_PAUSED ||
                                    state_ == PW_STREAM_STATE_STREAMING ||
                                    state_ == PW_STREAM_STATE_ERROR;
                           }) ||
        state_ == PW_STREAM_STATE_ERROR)
      throw std::runtime_error("producer: its node did not appear");
  }
  wayland::PwLoop::Lock loopLock(loop_);
  nodeId_ = pw_stream_get_node_id(stream_.get());
}

// Each property has one fixed value rather than a range, so a consumer takes exactly this format
// and size or none. The 0/1 frame rate means a variable rate. The returned pod lies in the
// builder's memory and is valid only as long as that is.
const spa_pod* VideoProducer::format(spa_pod_builder& b) const {
  spa_rectangle size{static_cast<std::uint32_t>(options_.width),
                     static_cast<std::uint32_t>(options_.height)};
  spa_fraction rate{0, 1};
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                      SPA_FORMAT_VIDEO_format, SPA_POD_Id(options_.format), SPA_FORMAT_VIDEO_size,
                      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
                      0);
  if (options_.dmaBuf) {
    // Mandatory, so a consumer whose own format has no modifier property does not match this one.
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
    spa_pod_builder_long(&b, 0);  // linear
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

void VideoProducer::resize(int width, int height) {
  wayland::PwLoop::Lock lock(loop_);
  options_.width = width;
  options_.height = height;
  // The set holds addresses, and a new buffer may be mapped where an old one was. A stale entry
  // would make fill() paint only the mark on a buffer that never got its whole picture.
  painted_.clear();
  std::uint8_t bytes[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, bytes, sizeof bytes);
  const spa_pod* params[1] = {format(b)};
  pw_stream_update_params(stream_.get(), params, 1);
}

int VideoProducer::negotiatedWidth() {
  wayland::PwLoop::Lock lock(loop_);
  // Zero until a format has been parsed. resize() returns before the new size is agreed on, so a
  // test polls this to see it take effect.
  return negotiatedWidth_;
}

VideoProducer::~VideoProducer() {
  // The loop stops first, so no callback can run during the teardown and the lock is not needed.
  // The rest goes in reverse order of creation: the stream needs the core, and the core needs the
  // context.
  loop_.stop();
  if (stream_) spa_hook_remove(&listener_);
  stream_.reset();
  core_.reset();
  context_.reset();
}

void VideoProducer::disconnect() {
  wayland::PwLoop::Lock lock(loop_);
  // A null stream_ marks the disconnected state: push() then returns false, and the destructor
  // does not unlink the listener a second time.
  if (!stream_) return;
  spa_hook_remove(&listener_);
  stream_.reset();
}

bool VideoProducer::waitStreaming(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Waits without the loop's lock so that onStateChanged can run. An error state does not end the
  // wait early; it yields false when the bound is reached.
  return changed_.wait_for(lock, bound, [&] { return state_ == PW_STREAM_STATE_STREAMING; });
}

bool VideoProducer::push(const ProducedFrame& frame) {
  // As a compositor does: a buffer is taken, painted and queued, which starts a cycle of the
  // graph this stream drives.
  wayland::PwLoop::Lock lock(loop_);
  if (!stream_) return false;
  // Null while no buffers are agreed on yet or while all of them are still in use by consumers.
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_.get());
  if (!buffer) return false;
  fill(*buffer->buffer, frame);
  return pw_stream_queue_buffer(stream_.get(), buffer) >= 0;
}

void VideoProducer::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                   const char*) {
  auto& self = *static_cast<VideoProducer*>(data);
  std::lock_guard lock(self.mutex_);
  self.state_ = state;
  self.changed_.notify_all();
}

void VideoProducer::onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto& self = *static_cast<VideoProducer*>(data);
  // A null Format means the format was withdrawn, so there is no layout to answer with.
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) >= 0)
    self.negotiatedWidth_ = static_cast<int>(info.size.width);
  // Four bytes per pixel without row padding: 320x240 gives a stride of 1280 and a size of 307200.
  // fill() and onAddBuffer compute the same layout and must change together with this.
  const int stride = self.options_.width * 4;
  std::uint8_t bytes[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, bytes, sizeof bytes);
  // A mask of acceptable memory types with a single bit set, so the consumer cannot settle on
  // another one. dmaBuf wins over memPtr.
  const int dataType = self.options_.dmaBuf   ? 1 << SPA_DATA_DmaBuf
                       : self.options_.memPtr ? 1 << SPA_DATA_MemPtr
                                              : 1 << SPA_DATA_MemFd;
  const spa_pod* params[5];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_Int(self.options_.buffers), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self.options_.height), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataType)));
  auto meta = [&b](std::uint32_t type, std::size_t size) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(type),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(size))));
  };
  params[1] = meta(SPA_META_Header, sizeof(spa_meta_header));
  params[2] = meta(SPA_META_VideoCrop, sizeof(spa_meta_region));
  // Room for the whole bitmap; fill() compares the block it gets with this same size before it
  // writes the image.
  params[3] = meta(SPA_META_Cursor, wayland::cursorMetaSize(kCursorSize, kCursorSize));
  params[4] = meta(SPA_META_VideoDamage, sizeof(spa_meta_region) * wayland::kMaxDamageRegions);
  pw_stream_update_params(self.stream_.get(), params, 5);
}

void VideoProducer::onAddBuffer(void* data, pw_buffer* buffer) {
  auto& self = *static_cast<VideoProducer*>(data);
  if (!self.options_.dmaBuf) return;
  spa_data& memory = buffer->buffer->datas[0];
  // Widened before multiplying, so the product is computed as size_t rather than int.
  const std::size_t size = static_cast<std::size_t>(self.options_.width) * self.options_.height * 4;
  const int fd = ::memfd_create("scm-test-dmabuf", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) < 0) return;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return;
  }
  memory.type = SPA_DATA_DmaBuf;
  memory.flags = SPA_DATA_FLAG_READWRITE;
  memory.fd = fd;
  memory.mapoffset = 0;
  // Also the length onRemoveBuffer unmaps, so it has to equal the mapped size.
  memory.maxsize = static_cast<std::uint32_t>(size);
  memory.data = mapped;
}

void VideoProducer::onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto& self = *static_cast<VideoProducer*>(data);
  if (!self.options_.dmaBuf) return;
  spa_data& memory = buffer->buffer->datas[0];
  if (memory.data) ::munmap(memory.data, memory.maxsize);
  if (memory.fd >= 0) ::close(static_cast<int>(memory.fd));
  memory.data = nullptr;
  memory.fd = -1;
}

void VideoProducer::fill(spa_buffer& buffer, const ProducedFrame& frame) {
  spa_data& data = buffer.datas[0];
  const int stride = options_.width * 4;
  auto* pixels = static_cast<std::uint8_t*>(data.data);
  // With 8 buffers, each is painted whole on its first use and gets only a new mark afterwards.
  // The mapped address identifies the buffer.
  if (pixels && !frame.empty && options_.markOnlyAfterFirst && painted_.count(pixels)) {
    harness::pattern::paintMark(harness::PaintMark{frame.number, 0}, options_.width,
                                options_.height, pixels, static_cast<std::size_t>(stride));
  } else if (pixels && !frame.empty) {
    painted_.insert(pixels);
    harness::pattern::paint(options_.pattern, harness::PaintMark{frame.number, 0}, options_.width,
                            options_.height, pixels, static_cast<std::size_t>(stride));
    // Swaps bytes 0 and 2 of each pixel, turning blue-first into red-first.
    if (redFirst(options_.format))
      for (int i = 0; i < options_.width * options_.height; ++i)
        std::swap(pixels[i * 4], pixels[i * 4 + 2]);
    if (options_.format == SPA_VIDEO_FORMAT_BGRx || options_.format == SPA_VIDEO_FORMAT_RGBx)
      for (int i = 0; i < options_.width * options_.height; ++i)
        pixels[i * 4 + 3] = static_cast<std::uint8_t>(i);  // the undefined byte is not alpha
  }
  data.chunk->offset = 0;
  data.chunk->stride = stride;
  data.chunk->size = frame.empty ? 0 : static_cast<std::uint32_t>(stride * options_.height);
  data.chunk->flags = frame.chunkCorrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = frame.headerCorrupted ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
    header->seq = frame.number;
    header->pts = 0;
  }
  if (auto* crop = static_cast<spa_meta_region*>(
          spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
    // Buffers are reused, so a frame without a crop must overwrite the last one. A region of zero
    // size counts as invalid in SPA, meaning no crop.
    wayland::Region r = frame.crop.value_or(wayland::Region{0, 0, 0, 0});
    crop->region.position.x = r.x;
    crop->region.position.y = r.y;
    crop->region.size.width = static_cast<std::uint32_t>(r.width);
    crop->region.size.height = static_cast<std::uint32_t>(r.height);
  }
  if (spa_meta* block = spa_buffer_find_meta(&buffer, SPA_META_Cursor)) {
    auto* cursor = static_cast<spa_meta_cursor*>(block->data);
    // Id 0 tells consumers there is no valid cursor, which covers both a frame without one and an
    // invisible one. A bitmap offset left at 0 means only the position is sent.
    std::memset(cursor, 0, sizeof *cursor);
    if (frame.cursor && frame.cursor->visible) {
      cursor->id = cursorId_;
      cursor->position.x = frame.cursor->x;
      cursor->position.y = frame.cursor->y;
      if (frame.cursor->withBitmap &&
          block->size >= wayland::cursorMetaSize(kCursorSize, kCursorSize)) {
        cursor->bitmap_offset = sizeof(spa_meta_cursor);
        // The offsets nest: the bitmap header is found from the cursor, the pixels from the bitmap
        // header. A row is 16 * 4 = 64 bytes, the image 1024.
        auto* bitmap = reinterpret_cast<spa_meta_bitmap*>(reinterpret_cast<std::uint8_t*>(cursor) +
                                                          cursor->bitmap_offset);
        bitmap->format = SPA_VIDEO_FORMAT_BGRA;
        bitmap->size.width = bitmap->size.height = kCursorSize;
        bitmap->stride = kCursorSize * 4;
        bitmap->offset = sizeof(spa_meta_bitmap);
        auto* image = reinterpret_cast<std::uint8_t*>(bitmap) + bitmap->offset;
        for (int i = 0; i < kCursorSize * kCursorSize; ++i) {
          image[i * 4] = kCursorBlue;
          image[i * 4 + 1] = kCursorGreen;
          image[i * 4 + 2] = kCursorRed;
          image[i * 4 + 3] = 0xFF;
        }
      }
    }
  }
  if (spa_meta* block = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage)) {
    auto* regions = static_cast<spa_meta_region*>(block->data);
    // The block's size sets the limit: 64 bytes hold four 16-byte regions, so a fifth damage
    // rectangle would be dropped. With two rectangles, the zeroed third region ends the list for a
    // reader that stops at the first invalid one.
    const std::size_t count = block->size / sizeof(spa_meta_region);
    std::memset(regions, 0, block->size);
    for (std::size_t i = 0; i < count && i < frame.damage.size(); ++i) {
      regions[i].region.position.x = frame.damage[i].x;
      regions[i].region.position.y = frame.damage[i].y;
      regions[i].region.size.width = static_cast<std::uint32_t>(frame.damage[i].width);
      regions[i].region.size.height = static_cast<std::uint32_t>(frame.damage[i].height);
    }
  }
}

}  // namespace scm::test
