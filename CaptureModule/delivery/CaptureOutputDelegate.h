#pragma once
// CaptureOutputDelegate: the receiver of the platform's capture callbacks (stream samples,
// stream stop with error, capture-session microphone samples). It does no work of its own:
// each callback is handed to the engine as one job on the engine's strand (a sample is routed
// right there, a stop starts a task), and the callback returns at once. Jobs are queued in
// the order the platform delivered the callbacks, so samples reach the engine in that order.
// When the engine is gone, the job ends silently.
//
// Owned by the engine (strongly); it refers back to the engine weakly.

#include <cstdint>
#include <memory>

#include "CaptureModule/platform/capture/Stream.h"
#include "CaptureModule/platform/system/MediaCapture.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::delivery {

// What the delegate hands callbacks over to (the engine). Each operation runs on the
// receiver's strand.
class SampleReceiver {
 public:
  virtual ~SampleReceiver() = default;
  // Forwarded stream stop with error (the engine's handleStreamError), with the stream that
  // stopped.
  virtual tasks::Task<void> streamDidStop(sc::StreamRef stream, rt::ErrorRef error) = 0;
  // A stream sample and a capture-session sample, routed at once: called on the receiver's
  // strand (samples come every few milliseconds, so each costs no task of its own).
  virtual void deliverStreamSample(const sc::StreamRef& stream,
                                   const media::SampleBufferRef& sample, std::int64_t type) = 0;
  virtual void deliverSessionSample(const sys::CaptureOutputRef& output,
                                    const media::SampleBufferRef& sample,
                                    const sys::CaptureConnectionRef& connection) = 0;
};

class CaptureOutputDelegate final : public rt::Object,
                                    public sc::StreamOutput,
                                    public sc::StreamDelegate,
                                    public sys::AudioSampleBufferDelegate {
 public:
  explicit CaptureOutputDelegate(tasks::Strand receiverStrand);

  std::string_view className() const override { return "CaptureOutputDelegate"; }

  // Set once, while the engine is being constructed.
  void setActor(std::weak_ptr<SampleReceiver> actor);
  std::shared_ptr<SampleReceiver> actor() const;

  // Platform callbacks; each returns at once. Any thread.
  void streamDidStopWithError(const sc::StreamRef& stream, const rt::ErrorRef& error) override;
  void streamDidOutputSampleBuffer(const sc::StreamRef& stream,
                                   const media::SampleBufferRef& sample,
                                   std::int64_t type) override;
  void captureOutputDidOutputSampleBuffer(const sys::CaptureOutputRef& output,
                                          const media::SampleBufferRef& sample,
                                          const sys::CaptureConnectionRef& connection) override;

 private:
  tasks::Strand strand_;
  std::weak_ptr<SampleReceiver> actor_;
};

}  // namespace scm::delivery
