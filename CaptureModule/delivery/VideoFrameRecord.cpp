#include "CaptureModule/delivery/VideoFrameRecord.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "CaptureModule/delivery/FrameChanges.h"
#include "CaptureModule/delivery/StreamingCopy.h"
#include "CaptureModule/platform/capture/FrameInfo.h"

namespace scm::delivery {

namespace {

// Holds the pixel buffer's read-only lock for the builder's scope, so every way out unlocks.
class ReadOnlyLock {
 public:
  explicit ReadOnlyLock(media::PixelBuffer& buffer) : buffer_(buffer) {
    buffer_.lockBaseAddress(media::kLockReadOnly);
  }
  ~ReadOnlyLock() { buffer_.unlockBaseAddress(media::kLockReadOnly); }
  ReadOnlyLock(const ReadOnlyLock&) = delete;
  ReadOnlyLock& operator=(const ReadOnlyLock&) = delete;

 private:
  media::PixelBuffer& buffer_;
};

// Writes `height` rows of `rowLength` bytes into `out` (sized for them), row r taken from
// base + r × stride. Only the `available` bytes from `base` are read; what a row cannot
// supply is zero. Each output byte is written once, and a frame-sized copy streams past the
// cache (it is read again only by the host, later).
void writePackedRows(rt::Bytes& out, const std::uint8_t* base, std::size_t available,
                     std::size_t stride, std::size_t rowLength, std::size_t height) {
  // Rows of no bytes, or no rows: nothing to write (and `out` may own no memory at all).
  if (rowLength == 0 || height == 0) return;
  const bool streaming = out.size() >= kStreamingCopyThreshold;
  auto copy = [streaming](std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
    if (streaming)
      copyStreaming(to, from, size);
    else
      std::memcpy(to, from, size);
  };
  // Rows whose start lies inside the memory; computed this way so r × stride cannot overflow.
  const std::size_t readableRows =
      stride == 0 ? 0 : available / stride + (available % stride != 0 ? 1 : 0);
  std::uint8_t* to = out.data();
  // Packed rows that all lie inside the memory are one block.
  if (stride == rowLength && readableRows >= height && available >= rowLength * height) {
    copy(to, base, rowLength * height);
  } else {
    for (std::size_t r = 0; r < height; ++r, to += rowLength) {
      std::size_t taken = 0;
      if (r < readableRows) {
        const std::size_t offset = r * stride;
        taken = std::min({rowLength, stride, available - offset});
        copy(to, base + offset, taken);
      }
      if (taken < rowLength) std::memset(to + taken, 0, rowLength - taken);
    }
  }
  if (streaming) finishStreaming();
}

// Copies the rectangles of `changed` (pixels) from the buffer's rows into `out`, which holds
// the same rows as they were at an earlier frame. Only for rows that all lie in the memory.
void writeChangedRects(rt::Bytes& out, const std::uint8_t* base, std::size_t stride,
                       std::size_t rowLength, const frames::Region& changed) {
  // As for whole frames, rows scattered over a frame-sized buffer are not read again soon:
  // past a few hundred kilobytes they stream past the cache (measured cheaper by half).
  constexpr std::size_t kStreamingRects = std::size_t{256} << 10;
  const bool streaming = static_cast<std::size_t>(changed.area()) * 4 >= kStreamingRects;
  for (const frames::Rect& r : changed.rects())
    for (int y = r.y; y < r.y + r.height; ++y) {
      std::uint8_t* to =
          out.data() + static_cast<std::size_t>(y) * rowLength + static_cast<std::size_t>(r.x) * 4;
      const std::uint8_t* from =
          base + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(r.x) * 4;
      const std::size_t size = static_cast<std::size_t>(r.width) * 4;
      if (streaming)
        copyStreaming(to, from, size);
      else
        std::memcpy(to, from, size);
    }
  if (streaming) finishStreaming();
}

// The frame's changes as whole pixels inside it, from its attachments; nothing when it has
// none.
std::optional<frames::Region> changesOf(const media::SampleBuffer& sample, std::size_t width,
                                        std::size_t height) {
  auto rects = sc::dirtyRects(sample);
  if (!rects) return std::nullopt;
  std::vector<frames::Rect> whole;
  for (const sys::Rect& r : *rects) {
    const double x0 = std::floor(r.x), y0 = std::floor(r.y);
    whole.push_back({static_cast<int>(x0), static_cast<int>(y0),
                     static_cast<int>(std::ceil(r.x + r.width) - x0),
                     static_cast<int>(std::ceil(r.y + r.height) - y0)});
  }
  frames::Region region(whole);
  region.intersect({0, 0, static_cast<int>(width), static_cast<int>(height)});
  return region;
}

}  // namespace

std::optional<rt::Dictionary> getVideoFrame(const media::SampleBuffer& sample, BytePool& pool) {
  media::PixelBufferRef pixels = getImageBuffer(sample);
  if (!pixels) return std::nullopt;

  const std::size_t width = pixels->width();
  const std::size_t height = pixels->height();
  const double timestamp = media::seconds(sample.presentationTimeStamp());
  const std::uint32_t pixelFormat = pixels->pixelFormatType();
  const std::size_t stride = pixels->bytesPerRow();
  const std::size_t rowLength = width * 4;

  // Sizes whose copy cannot even be counted (width × 4 × height past size_t) describe no
  // memory that exists; such a buffer gets a record without pixel data.
  constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
  const bool countable = height == 0 || (width <= kMaxSize / 4 && rowLength <= kMaxSize / height);

  ReadOnlyLock lock(*pixels);
  rt::Value pixelData = rt::Null{};
  std::size_t dataSize = 0;
  if (const std::uint8_t* base = pixels->baseAddress(); base && countable) {
    dataSize = height * rowLength;
    // A frame that says which run it belongs to and what changed since the run's previous
    // frame: a returned buffer still holding a recent frame of the run takes only what
    // changed since (when every row lies in the memory).
    const auto place = sc::framePlace(sample);
    const auto changed = place ? changesOf(sample, width, height) : std::nullopt;
    FrameChanges& history = FrameChanges::shared();
    if (place && changed) history.note(place->run, place->number, *changed);
    BytePool::Lease lease = pool.acquireForOverwrite(dataSize, place ? place->run : 0);
    const bool rowsInMemory = height == 0 || (stride >= rowLength && stride > 0 && height <= kMaxSize / stride &&
                                              pixels->dataSize() >= (height - 1) * stride + rowLength);
    std::optional<frames::Region> stale;
    if (place && changed && rowsInMemory && lease.heldTag().run == place->run)
      stale = history.since(place->run, lease.heldTag().frame, place->number);
    // Past half the frame a whole streaming copy costs less than rows scattered about.
    if (stale && stale->area() * 2 <= static_cast<std::int64_t>(width * height))
      writeChangedRects(lease.bytes(), base, stride, rowLength, *stale);
    else
      writePackedRows(lease.bytes(), base, pixels->dataSize(), stride, rowLength, height);
    if (place && changed) lease.setTag({place->run, place->number});
    pixelData = std::move(lease).publish();
  }

  rt::Dictionary record;
  record.emplace("width", static_cast<std::int64_t>(width));
  record.emplace("height", static_cast<std::int64_t>(height));
  record.emplace("timestamp", timestamp);
  record.emplace("pixelFormat", std::uint64_t{pixelFormat});
  record.emplace("pixelFormatName", getPixelFormatName(pixelFormat));
  record.emplace("bytesPerRow", static_cast<std::int64_t>(rowLength));
  record.emplace("dataSize", static_cast<std::int64_t>(dataSize));
  record.emplace("hasData", !pixelData.isNull());
  record.emplace("pixelData", std::move(pixelData));
  return record;
}

std::string getPixelFormatName(std::uint32_t code) {
  switch (code) {
    case media::kPixelFormat32BGRA:
      return "BGRA";
    case media::kPixelFormat420v:
      return "YUV420v";
    case media::kPixelFormat420f:
      return "YUV420f";
    default:
      return "Unknown(" + std::to_string(code) + ")";
  }
}

}  // namespace scm::delivery
