#include "CaptureModule/platform/media/SampleBuffer.h"

#include <cstddef>

namespace scm::media {
namespace {
// kCMSampleBufferError_RequiredParameterMissing: no audio data to describe.
constexpr std::int32_t kNoAudioData = -12731;

// Bytes of a buffer list with `entries` buffer entries.
std::size_t listSizeFor(std::size_t entries) {
  return offsetof(AudioBufferList, mBuffers) + entries * sizeof(AudioBuffer);
}
}  // namespace

SampleBuffer::SampleBuffer(PixelBufferRef pixelBuffer, FormatDescriptionRef format,
                           std::int64_t numSamples, std::vector<rt::Data> audioBuffers,
                           SampleTimingInfo timing)
    : pixelBuffer_(std::move(pixelBuffer)),
      format_(std::move(format)),
      numSamples_(numSamples),
      audioBuffers_(std::move(audioBuffers)),
      timing_(timing) {}

std::shared_ptr<SampleBuffer> SampleBuffer::makeVideo(PixelBufferRef pixelBuffer, Time pts,
                                                      Time duration) {
  // A video sample has a (non-audio) format description and counts as one sample.
  static const FormatDescriptionRef videoFormat = std::make_shared<const FormatDescription>();
  return std::make_shared<SampleBuffer>(std::move(pixelBuffer), videoFormat, 1,
                                        std::vector<rt::Data>{},
                                        SampleTimingInfo{duration, pts, kTimeInvalid});
}

std::shared_ptr<SampleBuffer> SampleBuffer::makeAudio(FormatDescriptionRef format,
                                                      std::int64_t numSamples,
                                                      std::vector<rt::Data> buffers, Time pts,
                                                      Time duration) {
  return std::make_shared<SampleBuffer>(nullptr, std::move(format), numSamples,
                                        std::move(buffers),
                                        SampleTimingInfo{duration, pts, kTimeInvalid});
}

std::int32_t SampleBuffer::getAudioBufferListWithRetainedBlockBuffer(
    std::size_t* sizeNeeded, AudioBufferList* list, std::size_t listSize, std::uint32_t,
    BlockBufferRef* blockBuffer) const {
  if (audioBuffers_.empty()) return kNoAudioData;
  if (sizeNeeded) *sizeNeeded = listSizeFor(audioBuffers_.size());
  if (!list) return kNoErr;
  // The list type has room for one entry only; more buffers cannot be written into it.
  if (audioBuffers_.size() > 1 || listSize < sizeof(AudioBufferList))
    return kSampleBufferErrorArrayTooSmall;

  const rt::Data& data = audioBuffers_.front();
  const AudioStreamBasicDescription* asbd = format_ ? format_->streamBasicDescription() : nullptr;
  list->mNumberBuffers = 1;
  list->mBuffers[0].mNumberChannels = asbd ? asbd->mChannelsPerFrame : 1;
  list->mBuffers[0].mDataByteSize = data ? static_cast<std::uint32_t>(data->size()) : 0;
  // The list's entry is a mutable pointer by the platform's layout; the bytes are shared and
  // must only be read through it.
  list->mBuffers[0].mData =
      data && !data->empty() ? const_cast<std::uint8_t*>(data->data()) : nullptr;
  if (blockBuffer) *blockBuffer = std::make_shared<BlockBuffer>(audioBuffers_);
  return kNoErr;
}

std::shared_ptr<SampleBuffer> SampleBuffer::copyWithNewTiming(
    const SampleTimingInfo& timing) const {
  if (!timing.presentationTimeStamp.isValid()) return nullptr;
  auto copy = std::make_shared<SampleBuffer>(pixelBuffer_, format_, numSamples_, audioBuffers_,
                                             timing);
  copy->attachments_ = attachments_;
  return copy;
}

}  // namespace scm::media
