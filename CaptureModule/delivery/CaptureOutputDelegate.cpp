#include "CaptureModule/delivery/CaptureOutputDelegate.h"

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <exception>
#include <utility>

namespace scm::delivery {

// Each callback becomes one job on the engine's strand: a sample's routing, done there at
// once, or a task started there (a stream's stop). Queueing from the platform's (serial)
// queue keeps the jobs in the order the platform delivered the callbacks, and the platform's
// thread does nothing but queue. The job holds its arguments (so the sample outlives the
// callback) and a weak reference to the engine: when the engine has gone by the time the job
// runs, it ends without a trace.

namespace {

// Queues `job` on the strand, to run with the engine if it is still there. A plain dispatch
// would not do: the platform calls us on a worker-pool thread, where dispatching to an idle
// strand runs the job inline, so the platform's queue would wait for the routing and the
// host's callbacks would run on it. Queueing returns at once and keeps the delivery order. It
// is a defer, not a post: from a pool thread the job then goes to that thread's own queue
// instead of waking another thread, which on a busy machine costs tens of microseconds per
// sample. The job holds the engine only weakly until it runs.
template <typename Job>
void queueOnStrand(const tasks::Strand& strand, const std::weak_ptr<SampleReceiver>& actor,
                   Job job) {
  asio::defer(strand, [weak = actor, job = std::move(job)]() mutable {
    std::shared_ptr<SampleReceiver> receiver = weak.lock();
    if (!receiver) return;
    try {
      job(std::move(receiver));
    } catch (...) {
      tasks::logEscapedFailure(std::current_exception());
    }
  });
}

}  // namespace

CaptureOutputDelegate::CaptureOutputDelegate(tasks::Strand receiverStrand)
    : strand_(std::move(receiverStrand)) {}

void CaptureOutputDelegate::setActor(std::weak_ptr<SampleReceiver> actor) {
  actor_ = std::move(actor);
}

std::shared_ptr<SampleReceiver> CaptureOutputDelegate::actor() const { return actor_.lock(); }

void CaptureOutputDelegate::streamDidStopWithError(const sc::StreamRef& stream,
                                                   const rt::ErrorRef& error) {
  // A stop is an operation of the engine's own: a task, spawned from the strand (so it starts
  // at once), which holds the engine until it ends.
  queueOnStrand(strand_, actor_,
                [strand = strand_, stream, error](std::shared_ptr<SampleReceiver> receiver) {
                  tasks::Task<void> task = receiver->streamDidStop(stream, error);
                  asio::co_spawn(strand, std::move(task), [receiver](std::exception_ptr failure) {
                    if (failure) tasks::logEscapedFailure(failure);
                  });
                });
}

void CaptureOutputDelegate::streamDidOutputSampleBuffer(const sc::StreamRef& stream,
                                                        const media::SampleBufferRef& sample,
                                                        std::int64_t type) {
  // A sample's routing is synchronous: the job does it itself, without a task of its own (a
  // sample every few milliseconds would otherwise cost a coroutine each).
  queueOnStrand(strand_, actor_, [stream, sample, type](std::shared_ptr<SampleReceiver> receiver) {
    receiver->deliverStreamSample(stream, sample, type);
  });
}

void CaptureOutputDelegate::captureOutputDidOutputSampleBuffer(
    const sys::CaptureOutputRef& output, const media::SampleBufferRef& sample,
    const sys::CaptureConnectionRef& connection) {
  queueOnStrand(strand_, actor_,
                [output, sample, connection](std::shared_ptr<SampleReceiver> receiver) {
                  receiver->deliverSessionSample(output, sample, connection);
                });
}

}  // namespace scm::delivery
