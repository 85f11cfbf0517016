// Fuzz target: the audio buffer record built from any format description (none, a non-audio
// one, or a stream description with any field values) and any buffer list (no buffers, one,
// several, null or empty ones), at any time and frame count. Each record is checked field by
// field against the rules.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CaptureModule/delivery/AudioBufferRecord.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "fuzz/support/Check.h"

namespace {

using namespace scm;
using fuzz::check;

// Copies one value out of the record. The dereferences rely on check not returning when its
// condition is false. T has to match the type the value is stored as, so a field kept under
// another type is reported as well as a missing one.
template <typename T>
T entry(const rt::Dictionary& record, const char* key) {
  auto it = record.find(key);
  check(it != record.end(), "record key missing", key);
  const T* value = it->second.get<T>();
  check(value != nullptr, "record value of the wrong type", key);
  return *value;
}

// NaN is unequal even to itself, so a plain comparison would reject a NaN that the record carried
// over correctly.
bool sameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);

  media::FormatDescriptionRef format;
  // Stays empty both without a format and with a non-audio one, and so decides below whether a
  // record is expected at all.
  std::optional<media::AudioStreamBasicDescription> asbd;
  // Choices 2 and 3 both lead to the default branch, so half of the four choices build a stream
  // description.
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      break;  // no format description
    case 1:
      format = std::make_shared<const media::FormatDescription>();  // not audio
      break;
    default: {
      media::AudioStreamBasicDescription d;
      // ConsumeFloatingPoint yields finite numbers only, so NaN and infinity can come only from
      // this table.
      static constexpr double kRates[] = {48000.0, 44100.0, 0.0, -1.0, NAN, INFINITY};
      d.mSampleRate = input.ConsumeBool() ? input.ConsumeFloatingPoint<double>()
                                          : input.PickValueInArray(kRates);
      d.mFormatID = input.ConsumeBool() ? media::kAudioFormatLinearPCM
                                        : input.ConsumeIntegral<std::uint32_t>();
      d.mFormatFlags = input.ConsumeIntegral<std::uint32_t>();
      d.mBytesPerPacket = input.ConsumeIntegral<std::uint32_t>();
      d.mFramesPerPacket = input.ConsumeIntegral<std::uint32_t>();
      d.mBytesPerFrame = input.ConsumeIntegral<std::uint32_t>();
      d.mChannelsPerFrame = input.ConsumeIntegral<std::uint32_t>();
      d.mBitsPerChannel = input.ConsumeIntegral<std::uint32_t>();
      asbd = d;
      format = std::make_shared<const media::FormatDescription>(d);
    }
  }

  // Drawn independently of the buffers, so it may be negative or contradict their sizes; the
  // record must repeat it unchanged.
  const std::int64_t numSamples = input.ConsumeIntegral<std::int64_t>();
  media::Time pts;
  pts.value = input.ConsumeIntegral<std::int64_t>();
  pts.timescale = input.ConsumeIntegral<std::int32_t>();
  pts.flags = input.ConsumeIntegral<std::uint8_t>();

  std::vector<rt::Data> buffers;
  const int count = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        // A null entry still counts towards the list's size: a list of one null has size 1 but no
        // data.
        buffers.push_back(nullptr);
        break;
      case 1:
        buffers.push_back(std::make_shared<const rt::Bytes>());
        break;
      case 2: {  // large: a size beyond what fits in 16 bits
        const auto length = input.ConsumeIntegralInRange<std::size_t>(1, 1 << 17);
        // The content is a constant fill, so even a large buffer uses up input only for its
        // length.
        buffers.push_back(std::make_shared<const rt::Bytes>(length, std::uint8_t{7}));
        break;
      }
      default:
        // ConsumeBytes returns fewer bytes than asked, possibly none, once the input runs short.
        // The expectations below are therefore taken from the buffers held, not from the length
        // requested.
        buffers.push_back(std::make_shared<const rt::Bytes>(
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(1, 4096))));
    }
  }
  const bool withImage = input.ConsumeBool();
  media::PixelBufferRef pixels;
  // No expectation below depends on the image, so a record must come out the same with or without
  // one.
  if (withImage)
    pixels = std::make_shared<media::PixelBuffer>(2, 2, media::kPixelFormat32BGRA, 8,
                                                  std::make_shared<std::vector<std::uint8_t>>(16));
  auto sample = std::make_shared<media::SampleBuffer>(pixels, format, numSamples, buffers,
                                                      media::SampleTimingInfo{{}, pts, {}});
  // The sample owns what the builder reads; drop the harness's own references.
  buffers.clear();

  const std::optional<rt::Dictionary> record = delivery::getAudioData(*sample);
  // Returning here also keeps the field checks below from dereferencing an empty asbd.
  if (!asbd) {
    check(!record, "no record without an audio stream description");
    return 0;
  }
  // The ten lookups that follow use ten different keys, so together with this size they rule out
  // any extra key.
  check(record.has_value() && record->size() == 10, "a full record of ten keys");
  check(sameDouble(entry<double>(*record, "sampleRate"), asbd->mSampleRate), "sampleRate");
  check(entry<std::uint64_t>(*record, "channels") == asbd->mChannelsPerFrame, "channels");
  // The expected value comes from media::seconds itself, so this shows that the record agrees with
  // that conversion, whatever the timescale and flags, not that the conversion is right.
  check(sameDouble(entry<double>(*record, "timestamp"), media::seconds(pts)), "timestamp");
  check(entry<std::int64_t>(*record, "numSamples") == numSamples, "numSamples");
  check(entry<std::uint64_t>(*record, "format") == asbd->mFormatID, "format");
  check(entry<std::uint64_t>(*record, "bitsPerChannel") == asbd->mBitsPerChannel, "bitsPerChannel");
  check(entry<std::uint64_t>(*record, "bytesPerFrame") == asbd->mBytesPerFrame, "bytesPerFrame");
  check(entry<std::uint64_t>(*record, "framesPerPacket") == asbd->mFramesPerPacket,
        "framesPerPacket");

  // Data is reported only for exactly one buffer (the list has room for one) that holds bytes.
  const std::vector<rt::Data>& held = sample->audioBuffers();
  // The order matters: front() needs a non-empty list, and the null test has to come before the
  // buffer is read.
  const bool expectData = held.size() == 1 && held.front() && !held.front()->empty();
  check(entry<bool>(*record, "hasData") == expectData, "hasData");
  // Sizes are not added up: two buffers of 100 bytes each must give hasData false and dataSize 0,
  // not 200.
  check(entry<std::int64_t>(*record, "dataSize") ==
            (expectData ? static_cast<std::int64_t>(held.front()->size()) : 0),
        "dataSize");
  return 0;
}
