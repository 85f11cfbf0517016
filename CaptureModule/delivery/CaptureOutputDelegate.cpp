// Placeholder until the hand-over lands.
#include "CaptureModule/delivery/CaptureOutputDelegate.h"

namespace scm::delivery {

CaptureOutputDelegate::CaptureOutputDelegate(tasks::Strand receiverStrand)
    : strand_(std::move(receiverStrand)) {}

void CaptureOutputDelegate::setActor(std::weak_ptr<SampleReceiver> actor) {
  actor_ = std::move(actor);
}

std::shared_ptr<SampleReceiver> CaptureOutputDelegate::actor() const { return actor_.lock(); }

void CaptureOutputDelegate::streamDidStopWithError(const sc::StreamRef&, const rt::ErrorRef&) {}
void CaptureOutputDelegate::streamDidOutputSampleBuffer(const sc::StreamRef&,
                                                        const media::SampleBufferRef&,
                                                        std::int64_t) {}
void CaptureOutputDelegate::captureOutputDidOutputSampleBuffer(const sys::CaptureOutputRef&,
                                                               const media::SampleBufferRef&,
                                                               const sys::CaptureConnectionRef&) {}

}  // namespace scm::delivery
