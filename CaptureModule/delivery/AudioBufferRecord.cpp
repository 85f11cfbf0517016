/*
 * Describes one audio sample as a flat dictionary, from its format description, its frame count
 * and time, and a probe of its data. A missing description ends the call with nothing, whereas a
 * failed probe only leaves hasData false and dataSize zero.
 */
#include "CaptureModule/delivery/AudioBufferRecord.h"

#include <cstdint>

namespace scm::delivery {

std::optional<rt::Dictionary> getAudioData(const media::SampleBuffer& sample) {
  const media::FormatDescriptionRef& format = sample.formatDescription();
  if (!format) return std::nullopt;
  const media::AudioStreamBasicDescription* description = format->streamBasicDescription();
  if (!description) return std::nullopt;

  const std::int64_t numSamples = sample.numSamples();
  const double timestamp = media::seconds(sample.presentationTimeStamp());

  media::AudioBufferList list{};
  media::BlockBufferRef retained;  // keeps the data alive while the list is read
  const std::int32_t status = sample.getAudioBufferListWithRetainedBlockBuffer(
      nullptr, &list, sizeof(list), 0, &retained);

  bool hasData = false;
  std::int64_t dataSize = 0;
  // The status is tested first, so the list is read only after a successful call. Taken as signed,
  // a buffer count of 2^31 or more turns negative and counts as none.
  if (status == media::kNoErr && static_cast<std::int32_t>(list.mNumberBuffers) > 0 &&
      list.mBuffers[0].mData != nullptr && list.mBuffers[0].mDataByteSize > 0) {
    hasData = true;
    dataSize = list.mBuffers[0].mDataByteSize;
  }

  rt::Dictionary record;
  record.emplace("sampleRate", description->mSampleRate);
  // The braces pin the stored type to unsigned 64-bit and refuse to compile if a field's type
  // would narrow.
  record.emplace("channels", std::uint64_t{description->mChannelsPerFrame});
  record.emplace("timestamp", timestamp);
  record.emplace("numSamples", numSamples);
  record.emplace("format", std::uint64_t{description->mFormatID});
  record.emplace("bitsPerChannel", std::uint64_t{description->mBitsPerChannel});
  record.emplace("bytesPerFrame", std::uint64_t{description->mBytesPerFrame});
  record.emplace("framesPerPacket", std::uint64_t{description->mFramesPerPacket});
  record.emplace("hasData", hasData);
  record.emplace("dataSize", dataSize);
  return record;
}

}  // namespace scm::delivery
