#include "CaptureModule/delivery/CaptureOutputDelegate.h"

#include <utility>

#include <asio/defer.hpp>

namespace scm::delivery {

// Each callback becomes one task started on the engine's strand. Posting from the
// platform's (serial) queue keeps the tasks in the order the platform delivered the
// callbacks, and the platform's thread does nothing but the post. The task holds its
// arguments (so the sample outlives the callback) and a weak reference to the engine: when
// the engine has gone by the time the task runs, the task ends without a trace.

namespace {

// Starts the task from a job queued on the strand. A plain co_spawn would dispatch: the
// platform calls us on a worker-pool thread, where dispatching to an idle strand runs the
// whole task inline, so the platform's queue would wait for the routing and the host's
// callbacks would run on it. Queueing returns at once and keeps the delivery order. It is a
// defer, not a post: from a pool thread the job then goes to that thread's own queue instead
// of waking another thread, which on a busy machine costs tens of microseconds per sample.
template <typename Coroutine>
void handOver(const tasks::Strand& strand, Coroutine coroutine) {
  asio::defer(strand, [strand, coroutine = std::move(coroutine)]() mutable {
    tasks::spawnDetached(strand, std::move(coroutine));
  });
}

}  // namespace

CaptureOutputDelegate::CaptureOutputDelegate(tasks::Strand receiverStrand)
    : strand_(std::move(receiverStrand)) {}

void CaptureOutputDelegate::setActor(std::weak_ptr<SampleReceiver> actor) {
  actor_ = std::move(actor);
}

std::shared_ptr<SampleReceiver> CaptureOutputDelegate::actor() const { return actor_.lock(); }

void CaptureOutputDelegate::streamDidStopWithError(const sc::StreamRef&,
                                                   const rt::ErrorRef& error) {
  handOver(strand_, [weak = actor_, error]() -> tasks::Task<void> {
    if (auto receiver = weak.lock()) co_await receiver->streamDidStop(error);
  });
}

void CaptureOutputDelegate::streamDidOutputSampleBuffer(const sc::StreamRef& stream,
                                                        const media::SampleBufferRef& sample,
                                                        std::int64_t type) {
  handOver(strand_, [weak = actor_, stream, sample, type]() -> tasks::Task<void> {
    if (auto receiver = weak.lock())
      co_await receiver->streamDidOutputSampleBuffer(stream, sample, type);
  });
}

void CaptureOutputDelegate::captureOutputDidOutputSampleBuffer(
    const sys::CaptureOutputRef& output, const media::SampleBufferRef& sample,
    const sys::CaptureConnectionRef& connection) {
  handOver(strand_, [weak = actor_, output, sample, connection]() -> tasks::Task<void> {
    if (auto receiver = weak.lock())
      co_await receiver->captureOutputDidOutput(output, sample, connection);
  });
}

}  // namespace scm::delivery
