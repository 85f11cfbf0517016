/*
 * Checks that platform callbacks made on CaptureOutputDelegate from any thread reach the receiver
 * later, on the strand, in order and with their arguments. The fixture gives the delegate and a
 * recording receiver the same strand; a test makes the callbacks, waits until the expected number
 * of records has arrived, and then compares a copy of them. The records are written on the strand
 * and read on the test's thread, so a mutex guards them. The last test blocks the strand to drop
 * the receiver while its tasks are still queued.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "CaptureModule/delivery/CaptureOutputDelegate.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "tests/support/Waiting.h"

namespace scm::delivery {
namespace {

// Set while a platform callback runs on the calling thread, to tell whether the receiver ran
// inside that call.
thread_local bool insidePlatformCallback = false;

// One call as the receiver saw it. The pointers serve only for comparing identity and own nothing,
// so a test must keep its objects alive until it has compared them. A type of -1 means the
// operation carries none.
struct Received {
  std::string operation;
  const void* first = nullptr;   // stream or capture output
  const void* second = nullptr;  // sample or error
  const void* third = nullptr;   // connection
  std::int64_t type = -1;
  bool onStrand = false;
  bool insideCallback = false;
};

// Stands in for the engine: records what reaches it and where it ran.
class RecordingReceiver final : public SampleReceiver {
 public:
  // Must be the strand the delegate was given, or running_in_this_thread() would say nothing about
  // where the delegate delivers.
  explicit RecordingReceiver(tasks::Strand strand) : strand_(std::move(strand)) {}

  void deliverStreamSample(const sc::StreamRef& stream, const media::SampleBufferRef& sample,
                           std::int64_t type) override {
    add({"sample", stream.get(), sample.get(), nullptr, type, strand_.running_in_this_thread()});
  }
  void deliverSessionSample(const sys::CaptureOutputRef& output,
                            const media::SampleBufferRef& sample,
                            const sys::CaptureConnectionRef& connection) override {
    add({"session", output.get(), sample.get(), connection.get(), -1,
         strand_.running_in_this_thread()});
  }
  // A coroutine, so it takes its arguments by value: they then live in its frame for as long as it
  // does. Only the error is recorded.
  tasks::Task<void> streamDidStop(sc::StreamRef, rt::ErrorRef error) override {
    add({"stop", nullptr, error.get(), nullptr, -1, strand_.running_in_this_thread()});
    co_return;
  }

  // Returns a copy made under the lock, so a test can go through it while the strand is still
  // adding records.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t count() const { return received().size(); }

 private:
  void add(Received r) {
    // The flag belongs to the thread that runs this, so it reads true only when the receiver was
    // called directly from within a platform callback.
    r.insideCallback = insidePlatformCallback;
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
  }
  tasks::Strand strand_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// The smallest valid picture, one BGRA pixel in a row of 4 bytes. The tests tell samples apart by
// address, not by content.
media::SampleBufferRef sampleAt(std::int64_t value) {
  auto pixels = std::make_shared<media::PixelBuffer>(
      1, 1, media::kPixelFormat32BGRA, 4, std::make_shared<std::vector<std::uint8_t>>(4));
  return media::SampleBuffer::makeVideo(pixels, media::makeTime(value, 600),
                                        media::makeTime(10, 600));
}

// Runs once every job posted to `strand` before it has run.
void drainStrand(const tasks::Strand& strand) {
  // The latch lives on this stack, which is sound because wait() returns only after the job has
  // counted down. Calling this from the strand itself would block forever, since the job could
  // never start.
  std::latch done(1);
  asio::post(strand, [&done] { done.count_down(); });
  done.wait();
}

// The strand is declared first because the receiver and the delegate are both initialised from it.
// The fixture's pointer is the receiver's only lasting owner, which the last test relies on.
struct DelegateTest : ::testing::Test {
  tasks::Strand strand = tasks::makeStrand();
  std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>(strand);
  std::shared_ptr<CaptureOutputDelegate> delegate = std::make_shared<CaptureOutputDelegate>(strand);
  void SetUp() override { delegate->setActor(receiver); }
};

TEST_F(DelegateTest, EachCallbackReachesItsOperationOnTheStrandWithItsArguments) {
  auto stream = std::shared_ptr<sc::Stream>();
  auto sample = sampleAt(1);
  auto output = std::make_shared<sys::CaptureOutput>();
  auto connection = std::make_shared<sys::CaptureConnection>();
  auto error = rt::makeError("SCStreamErrorDomain", -3805, "The stream stopped.");

  delegate->streamDidOutputSampleBuffer(stream, sample, 7);
  delegate->captureOutputDidOutputSampleBuffer(output, sample, connection);
  delegate->streamDidStopWithError(stream, error);
  // Delivery is asynchronous, so the test waits for all three; the assertion also keeps the
  // indexing below within bounds.
  ASSERT_TRUE(test::eventually([&] { return receiver->count() == 3; }));

  auto got = receiver->received();
  EXPECT_EQ(got[0].operation, "sample");
  EXPECT_EQ(got[0].second, sample.get());
  EXPECT_EQ(got[0].type, 7);
  EXPECT_EQ(got[1].operation, "session");
  EXPECT_EQ(got[1].first, output.get());
  EXPECT_EQ(got[1].second, sample.get());
  EXPECT_EQ(got[1].third, connection.get());
  EXPECT_EQ(got[2].operation, "stop");
  EXPECT_EQ(got[2].second, error.get());
  for (const Received& r : got) EXPECT_TRUE(r.onStrand) << r.operation;
}

// The queue is serial, so the callbacks are made in loop order, and any change of order must come
// from the way the delegate passes them on.
TEST_F(DelegateTest, SamplesFromTheSampleQueueArriveInDeliveryOrder) {
  auto queue = dispatch::makeSerialQueue("ScreenCaptureManager.SampleBufferQueue");
  constexpr int kSamples = 300;
  // Holds every sample to the end, so that no address is freed and reused, which could make two
  // samples look the same.
  std::vector<media::SampleBufferRef> samples;
  for (int i = 0; i < kSamples; ++i) samples.push_back(sampleAt(i));
  for (int i = 0; i < kSamples; ++i)
    queue->async(
        [this, sample = samples[i]] { delegate->streamDidOutputSampleBuffer(nullptr, sample, 0); });
  ASSERT_TRUE(test::eventually([&] { return receiver->count() == kSamples; }));
  auto got = receiver->received();
  for (int i = 0; i < kSamples; ++i) EXPECT_EQ(got[i].second, samples[i].get()) << i;
}

// The platform calls on a worker thread (its sample queue runs on the pool); the receiver must
// still run later, on the strand, never inside the callback.
TEST_F(DelegateTest, TheCallbackReturnsBeforeTheReceiverRuns) {
  auto queue = dispatch::makeSerialQueue("ScreenCaptureManager.SampleBufferQueue");
  for (int i = 0; i < 20; ++i)
    queue->async([this, sample = sampleAt(i)] {
      // Set inside the job because the flag is per thread and the job runs on a worker. It is
      // cleared afterwards, since the same worker may later run the strand's tasks and would then
      // report a false hit.
      insidePlatformCallback = true;
      delegate->streamDidOutputSampleBuffer(nullptr, sample, 0);
      insidePlatformCallback = false;
    });
  ASSERT_TRUE(test::eventually([&] { return receiver->count() == 20; }));
  for (const Received& r : receiver->received()) EXPECT_FALSE(r.insideCallback);
}

TEST_F(DelegateTest, TasksOfAVanishedReceiverEndSilently) {
  rt::CapturedLog log;
  std::latch release(1);
  // Without this the tasks could run before the receiver is dropped, and the test would see
  // ordinary deliveries.
  asio::post(strand, [&release] { release.wait(); });  // keeps the tasks queued

  auto sample = sampleAt(1);
  std::weak_ptr<media::SampleBuffer> watched = sample;
  delegate->streamDidOutputSampleBuffer(nullptr, sample, 0);
  delegate->captureOutputDidOutputSampleBuffer(nullptr, sample, nullptr);
  delegate->streamDidStopWithError(nullptr, rt::makeError("D", 1, "gone"));
  // From here on only the queued tasks keep the sample alive, so the weak pointer tells when they
  // have let go of it.
  sample.reset();
  std::weak_ptr<RecordingReceiver> gone = receiver;
  receiver.reset();
  // Shows that neither the delegate nor the tasks waiting on the strand own the receiver.
  ASSERT_TRUE(gone.expired());
  EXPECT_EQ(delegate->actor(), nullptr);

  release.count_down();
  // Lets the jobs queued ahead run first, so that the empty log is checked after the tasks had
  // their chance to write to it.
  drainStrand(strand);
  // The tasks held the sample until they ended, and nothing was logged.
  EXPECT_TRUE(test::eventually([&] { return watched.expired(); }));
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace scm::delivery
