#pragma once
// A media sample (CMSampleBuffer): timing plus either a pixel buffer (video) or audio data
// with its format description. Reference counted; data callbacks borrow it for the call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "CaptureModule/platform/media/PixelBuffer.h"
#include "CaptureModule/platform/media/Time.h"
#include "CaptureModule/platform/runtime/Object.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::media {

inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

// noErr, and the status of a buffer list too small for the sample's audio layout.
inline constexpr std::int32_t kNoErr = 0;
inline constexpr std::int32_t kSampleBufferErrorArrayTooSmall = -12737;

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};

// Format description of a sample; an audio one carries a stream description.
class FormatDescription : public rt::Object {
 public:
  explicit FormatDescription(std::optional<AudioStreamBasicDescription> audio = std::nullopt)
      : audio_(audio) {}
  std::string_view className() const override { return "CMFormatDescription"; }
  // CMAudioFormatDescriptionGetStreamBasicDescription: null when not audio.
  const AudioStreamBasicDescription* streamBasicDescription() const {
    return audio_ ? &*audio_ : nullptr;
  }

 private:
  std::optional<AudioStreamBasicDescription> audio_;
};
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};
// A buffer list with room for exactly one buffer entry.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];
};

// Keeps audio bytes alive while a caller reads them through a buffer list.
class BlockBuffer : public rt::Object {
 public:
  explicit BlockBuffer(std::vector<rt::Data> buffers) : buffers_(std::move(buffers)) {}
  std::string_view className() const override { return "CMBlockBuffer"; }
  const std::vector<rt::Data>& buffers() const { return buffers_; }

 private:
  std::vector<rt::Data> buffers_;
};
using BlockBufferRef = std::shared_ptr<BlockBuffer>;

struct SampleTimingInfo {
  Time duration = kTimeInvalid;
  Time presentationTimeStamp = kTimeInvalid;
  Time decodeTimeStamp = kTimeInvalid;
};

class SampleBuffer : public rt::Object {
 public:
  // A video sample around a pixel buffer.
  static std::shared_ptr<SampleBuffer> makeVideo(PixelBufferRef pixelBuffer, Time pts,
                                                 Time duration);
  // An audio sample: `buffers` holds one block for interleaved audio, one per channel for
  // non-interleaved audio; `numSamples` counts frames.
  static std::shared_ptr<SampleBuffer> makeAudio(FormatDescriptionRef format,
                                                 std::int64_t numSamples,
                                                 std::vector<rt::Data> buffers, Time pts,
                                                 Time duration);
  // A sample of any shape (tests push odd ones).
  SampleBuffer(PixelBufferRef pixelBuffer, FormatDescriptionRef format, std::int64_t numSamples,
               std::vector<rt::Data> audioBuffers, SampleTimingInfo timing);

  std::string_view className() const override { return "CMSampleBuffer"; }

  Time presentationTimeStamp() const { return timing_.presentationTimeStamp; }
  Time duration() const { return timing_.duration; }
  Time decodeTimeStamp() const { return timing_.decodeTimeStamp; }
  // CMSampleBufferGetImageBuffer: null for a sample without an image.
  const PixelBufferRef& imageBuffer() const { return pixelBuffer_; }
  // CMSampleBufferGetFormatDescription: null when there is none.
  const FormatDescriptionRef& formatDescription() const { return format_; }
  std::int64_t numSamples() const { return numSamples_; }
  const std::vector<rt::Data>& audioBuffers() const { return audioBuffers_; }

  // CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer. Fills `list` (which has room for
  // `listSize` bytes) and retains the data in `blockBuffer`. Returns kNoErr, or
  // kSampleBufferErrorArrayTooSmall when the audio needs more entries than the list holds,
  // or -12731 when the sample has no audio data.
  std::int32_t getAudioBufferListWithRetainedBlockBuffer(std::size_t* sizeNeeded,
                                                         AudioBufferList* list,
                                                         std::size_t listSize,
                                                         std::uint32_t flags,
                                                         BlockBufferRef* blockBuffer) const;

  // CMSampleBufferCreateCopyWithNewTiming with one timing entry: a new sample that shares this
  // sample's pixel buffer and audio data. Null when `timing` cannot apply (invalid pts).
  std::shared_ptr<SampleBuffer> copyWithNewTiming(const SampleTimingInfo& timing) const;

  // CMSampleBufferGetSampleAttachmentsArray's entry for the sample: what its producer says
  // about it (a capture stream's frame information, say). Empty when nothing was said. Set
  // by the producer before the sample is handed out, read-only from then on.
  const rt::Dictionary& attachments() const { return attachments_; }
  void setAttachments(rt::Dictionary attachments) { attachments_ = std::move(attachments); }

 private:
  PixelBufferRef pixelBuffer_;
  FormatDescriptionRef format_;
  std::int64_t numSamples_;
  std::vector<rt::Data> audioBuffers_;
  SampleTimingInfo timing_;
  rt::Dictionary attachments_;
};

using SampleBufferRef = std::shared_ptr<SampleBuffer>;

}  // namespace scm::media
