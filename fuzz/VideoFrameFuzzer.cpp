// Fuzz target: the video frame record built from a pixel buffer of any width, height, row
// stride, pixel format, plane layout and memory size. The buffer's storage is exactly the size
// the input declares, so AddressSanitizer reports any read past it. Every record is checked
// key by key against the rules, and its pixel bytes against a byte-wise reference copy; the
// copy must outlive the buffer, and every lock must be released.
//
// Input: the layout (kind, sizes, format, planes, time), then the pixel bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "fuzz/support/Check.h"

namespace {

using namespace scm;
using fuzz::check;

// Record bytes are allocated in full (width × height × 4), so buffers with memory keep that
// product small; buffers without memory take any size.
constexpr std::size_t kMaxRecordBytes = 1 << 16;
constexpr std::size_t kMaxStorage = 1 << 16;

std::size_t someStride(FuzzedDataProvider& input, std::size_t width) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return width * 4;
    case 1:  // a little more or less than packed rows
      return width * 4 + input.ConsumeIntegralInRange<std::size_t>(0, 64) -
             std::min<std::size_t>(width * 4, input.ConsumeIntegralInRange<std::size_t>(0, 8));
    case 2:
      return input.ConsumeIntegralInRange<std::size_t>(0, 4096);
    default:  // anything, up to values whose multiples overflow
      return input.ConsumeIntegral<std::size_t>();
  }
}

media::Time someTime(FuzzedDataProvider& input) {
  media::Time time;
  time.value = input.ConsumeIntegral<std::int64_t>();
  time.timescale = input.ConsumeIntegral<std::int32_t>();
  time.flags = input.ConsumeIntegral<std::uint8_t>();
  time.epoch = input.ConsumeBool() ? 0 : input.ConsumeIntegral<std::int64_t>();
  return time;
}

std::uint32_t somePixelFormat(FuzzedDataProvider& input) {
  static constexpr std::uint32_t kKnown[] = {media::kPixelFormat32BGRA, media::kPixelFormat420v,
                                             media::kPixelFormat420f, 32};
  return input.ConsumeBool() ? input.PickValueInArray(kKnown)
                             : input.ConsumeIntegral<std::uint32_t>();
}

std::string expectedName(std::uint32_t code) {
  if (code == media::kPixelFormat32BGRA) return "BGRA";
  if (code == media::kPixelFormat420v) return "YUV420v";
  if (code == media::kPixelFormat420f) return "YUV420f";
  return "Unknown(" + std::to_string(code) + ")";
}

// Byte (r, i) of the packed copy: the buffer's byte at r × stride + i when that lies inside the
// row and inside the memory, else zero.
std::vector<std::uint8_t> referenceCopy(const std::uint8_t* base, std::size_t available,
                                        std::size_t stride, std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> out(width * 4 * height, 0);
  for (std::size_t r = 0; r < height && width > 0; ++r) {
    // r × stride may exceed size_t; such a row starts past the memory anyway.
    const unsigned __int128 start = static_cast<unsigned __int128>(r) * stride;
    if (start >= available) continue;
    const std::size_t from = static_cast<std::size_t>(start);
    const std::size_t length = std::min({width * 4, stride, available - from});
    for (std::size_t i = 0; i < length; ++i) out[r * width * 4 + i] = base[from + i];
  }
  return out;
}

template <typename T>
const T& entry(const rt::Dictionary& record, const char* key) {
  auto it = record.find(key);
  check(it != record.end(), "record key missing", key);
  const T* value = it->second.get<T>();
  check(value != nullptr, "record value of the wrong type", key);
  return *value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int kind = input.ConsumeIntegralInRange(0, 3);  // packed, planar, no memory, no image
  const bool withMemory = kind < 2;
  std::size_t width = 0, height = 0;
  if (withMemory && input.ConsumeIntegralInRange(0, 7) == 0) {
    // Sizes no memory can hold: width × 4 × height may not even fit in size_t. A product
    // that fits is cut down to what a record may allocate here.
    width = input.ConsumeIntegral<std::size_t>();
    height = input.ConsumeIntegral<std::size_t>();
    const unsigned __int128 rowLength = static_cast<unsigned __int128>(width) * 4;
    if (rowLength * height <= std::numeric_limits<std::size_t>::max() &&
        rowLength * height > kMaxRecordBytes)
      height = static_cast<std::size_t>(kMaxRecordBytes / rowLength);
  } else if (withMemory) {
    width = input.ConsumeIntegralInRange<std::size_t>(0, 1024);
    const std::size_t rowLength = width * 4;
    const std::size_t maxHeight = rowLength == 0 ? 4096 : kMaxRecordBytes / rowLength;
    height = input.ConsumeIntegralInRange<std::size_t>(0, maxHeight);
  } else {
    width = input.ConsumeIntegral<std::size_t>();
    height = input.ConsumeIntegral<std::size_t>();
  }
  const std::uint32_t pixelFormat = somePixelFormat(input);
  std::size_t stride = someStride(input, width);
  const media::Time pts = someTime(input);

  std::vector<media::Plane> planes;
  if (kind == 1) {
    const int count = input.ConsumeIntegralInRange(1, 3);
    for (int p = 0; p < count; ++p) {
      media::Plane plane;
      plane.width = input.ConsumeIntegralInRange<std::size_t>(0, 2048);
      plane.height = input.ConsumeIntegralInRange<std::size_t>(0, 2048);
      plane.bytesPerRow = p == 0 ? stride : input.ConsumeIntegralInRange<std::size_t>(0, 8192);
      plane.offset = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 4096)
                                         : input.ConsumeIntegral<std::size_t>();
      planes.push_back(plane);
    }
  }

  // Storage of exactly the declared size: by default what the rows need, else any size.
  std::shared_ptr<std::vector<std::uint8_t>> storage;
  if (withMemory) {
    std::size_t declared = 0;
    unsigned __int128 needed = static_cast<unsigned __int128>(height) * stride +
                               (planes.empty() ? 0 : planes.front().offset % 4096);
    if (input.ConsumeBool() && needed <= kMaxStorage)
      declared = static_cast<std::size_t>(needed);
    else
      declared = input.ConsumeIntegralInRange<std::size_t>(0, kMaxStorage);
    storage = std::make_shared<std::vector<std::uint8_t>>(declared);
    const std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    // The input's bytes, then a counting pattern, so that misplaced bytes show.
    for (std::size_t i = 0; i < declared; ++i)
      (*storage)[i] = i < bytes.size() ? bytes[i] : static_cast<std::uint8_t>(i * 7 + i / 251);
  }

  media::PixelBufferRef pixels;
  if (kind == 1)
    pixels = std::make_shared<media::PixelBuffer>(width, height, pixelFormat, planes, storage);
  else if (kind != 3)
    pixels = std::make_shared<media::PixelBuffer>(width, height, pixelFormat, stride, storage);
  media::SampleBufferRef sample = pixels ? media::SampleBuffer::makeVideo(pixels, pts, {})
                                         : media::SampleBuffer::makeAudio(nullptr, 1, {}, pts, {});

  // What the record must hold, worked out before the builder runs.
  stride = pixels ? pixels->bytesPerRow() : 0;
  const std::uint8_t* base = pixels ? pixels->baseAddress() : nullptr;
  const std::size_t memory = pixels ? pixels->dataSize() : 0;
  std::optional<std::vector<std::uint8_t>> expectedBytes;
  // A copy whose size does not fit in size_t cannot be made: such a record has no pixel data.
  const bool copyable =
      static_cast<unsigned __int128>(width) * 4 * height <= std::numeric_limits<std::size_t>::max();
  if (base && copyable)
    expectedBytes = referenceCopy(base, pixels->dataSize(), stride, width, height);

  std::optional<rt::Dictionary> record = delivery::getVideoFrame(*sample);
  if (!pixels) {
    check(!record, "a sample without an image has no record");
    return 0;
  }
  check(record.has_value(), "a sample with an image has a record");
  check(pixels->lockCount() == 0, "every lock released");
  check(record->size() == 9, "nine keys");

  // The copy is the host's: it stays valid and unchanged once the buffer is gone.
  sample.reset();
  pixels.reset();
  storage.reset();

  check(entry<std::int64_t>(*record, "width") == static_cast<std::int64_t>(width), "width");
  check(entry<std::int64_t>(*record, "height") == static_cast<std::int64_t>(height), "height");
  const double timestamp = entry<double>(*record, "timestamp");
  const double seconds = media::seconds(pts);
  check(timestamp == seconds || (std::isnan(timestamp) && std::isnan(seconds)), "timestamp");
  check(entry<std::uint64_t>(*record, "pixelFormat") == pixelFormat, "pixelFormat");
  check(entry<std::string>(*record, "pixelFormatName") == expectedName(pixelFormat),
        "pixelFormatName");
  check(entry<std::int64_t>(*record, "bytesPerRow") == static_cast<std::int64_t>(width * 4),
        "bytesPerRow is width × 4");
  const bool hasData = entry<bool>(*record, "hasData");
  check(hasData == expectedBytes.has_value(),
        "hasData exactly when the buffer has memory and a copy can be made",
        "width " + std::to_string(width) + ", height " + std::to_string(height) + ", stride " +
            std::to_string(stride) + ", memory " + std::to_string(memory));
  const std::int64_t dataSize = entry<std::int64_t>(*record, "dataSize");
  const rt::Value& pixelData = record->at("pixelData");
  if (!hasData) {
    check(dataSize == 0 && pixelData.isNull(), "no memory: dataSize 0 and the null value");
    return 0;
  }
  const rt::Data* bytes = pixelData.get<rt::Data>();
  check(bytes && *bytes, "pixelData is byte data");
  check(dataSize == static_cast<std::int64_t>((*bytes)->size()) &&
            (*bytes)->size() == width * 4 * height,
        "dataSize = height × width × 4 = the data's length");
  check(**bytes == *expectedBytes, "pixel bytes are the rows' leading bytes, zero where absent");
  return 0;
}
