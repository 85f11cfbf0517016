// Streams and microphone sessions of the simulated desktop: what they produce, at which pace,
// from which buffers, on which queue, and how they end.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "tests/support/Fixture.h"

namespace scm::sim {
namespace {

using test::eventually;
using test::kBound;
using test::Probe;

// The main queue as a sample queue: delivery on it can be recognised by its thread.
std::shared_ptr<dispatch::Queue> mainQueueRef() {
  // The aliasing constructor pairs an empty owner with the queue's address: the pointer is usable
  // but owns nothing, so dropping the last copy never deletes the main queue.
  return std::shared_ptr<dispatch::Queue>(std::shared_ptr<void>(), &dispatch::mainQueue());
}

// Records what a stream hands over. Keeps the samples only when asked to (holding them keeps
// their pixel buffers out of the stream's pool).
class RecordingOutput : public sc::StreamOutput, public sc::StreamDelegate {
 public:
  // One delivery. The stream is a bare pointer, meant for comparing identity: a shared reference
  // here would keep a stream alive and spoil the test that waits for a released one to expire.
  struct Received {
    media::SampleBufferRef sample;  // null unless kept
    std::int64_t type;
    media::Time pts;
    const sc::Stream* stream;
    bool onMainThread;
  };

  explicit RecordingOutput(bool keep = false) : keep_(keep) {}

  void streamDidOutputSampleBuffer(const sc::StreamRef& stream,
                                   const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    std::lock_guard lock(mutex_);
    // The newest sample is held even when `keep_` is false, so one pixel buffer stays out of the
    // pool until the next delivery replaces it. A stream with a queue depth of 1 could not go on
    // producing with this output.
    last_ = sample;
    received_.push_back(Received{keep_ ? sample : nullptr, type, sample->presentationTimeStamp(),
                                 stream.get(), dispatch::isMainThread()});
    changed_.notify_all();
  }
  void streamDidStopWithError(const sc::StreamRef& stream, const rt::ErrorRef& error) override {
    std::lock_guard lock(mutex_);
    // waitForStop() watches this field, so a stop reported with a null error would not wake it as
    // a stop.
    stopError_ = error;
    stoppedStream_ = stream.get();
    stopOnMain_ = dispatch::isMainThread();
    changed_.notify_all();
  }

  // Counts everything received since construction, not since the call: after two deliveries,
  // waitFor(3) waits for one more and waitFor(2) returns at once. Gives false when kBound passes
  // first.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return received_.size() >= count; });
  }
  // Returns a copy, so tests can loop over it without the lock while deliveries go on. With
  // `keep_` set the copy shares the samples, and so holds their buffers as well.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  media::SampleBufferRef last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  void dropAll() {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock as the samples, so no delivery can slip in and be kept
    // afterwards.
    keep_ = false;
    last_.reset();
    // Only the samples go; the entries stay, so count() and waitFor() carry on from the same
    // total.
    for (auto& r : received_) r.sample.reset();
  }
  bool waitForStop() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return stopError_ != nullptr; });
  }
  rt::ErrorRef stopError() const {
    std::lock_guard lock(mutex_);
    return stopError_;
  }
  const sc::Stream* stoppedStream() const {
    std::lock_guard lock(mutex_);
    return stoppedStream_;
  }
  bool stopOnMain() const {
    std::lock_guard lock(mutex_);
    return stopOnMain_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool keep_;
  media::SampleBufferRef last_;
  std::vector<Received> received_;
  rt::ErrorRef stopError_;
  const sc::Stream* stoppedStream_ = nullptr;
  bool stopOnMain_ = false;
};

class SimStreamTest : public test::DesktopTest {
 protected:
  sc::ScreenCaptureService& capture() { return *desktop->services()->screenCapture; }

  // The cast gives the tests the simulation's own counters and push(), and yields null if the
  // service made another kind of stream. The display is a new object with id 1, covering the area
  // from (0, 0) to (1920, 1080).
  std::shared_ptr<SimStream> makeStream(std::shared_ptr<sc::StreamConfiguration> configuration,
                                        std::shared_ptr<sc::StreamDelegate> delegate = nullptr) {
    auto display = std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
    auto stream = capture().makeStream(sc::ContentFilter::displayExcludingWindows(display, {}),
                                       std::move(configuration), std::move(delegate));
    return std::dynamic_pointer_cast<SimStream>(stream);
  }

  // Waits for the completion callback and returns its error, null on success. If the callback
  // never comes the result is null too, but the EXPECT_TRUE has then already failed the test.
  static rt::ErrorRef start(sc::Stream& stream) {
    Probe<rt::ErrorRef> done;
    stream.startCapture(done.callback());
    auto call = done.wait();
    EXPECT_TRUE(call);
    return call ? std::get<0>(call->arguments) : nullptr;
  }
  // Works like start(): null means success or no answer, and no answer is recorded as a failure.
  static rt::ErrorRef stop(sc::Stream& stream) {
    Probe<rt::ErrorRef> done;
    stream.stopCapture(done.callback());
    auto call = done.wait();
    EXPECT_TRUE(call);
    return call ? std::get<0>(call->arguments) : nullptr;
  }

  static std::shared_ptr<sc::StreamConfiguration> videoConfiguration(std::int64_t width,
                                                                     std::int64_t height,
                                                                     std::int32_t fps = 60) {
    auto configuration = std::make_shared<sc::StreamConfiguration>();
    configuration->width = width;
    configuration->height = height;
    // One tick on a timescale of `fps`: 60 gives 1/60 s, the shortest time allowed between two
    // frames.
    configuration->minimumFrameInterval = media::makeTime(1, fps);
    // Bounds how many pixel buffers can be out at once. Three leave room for the sample that
    // RecordingOutput holds in `last_`; tests about held buffers set their own depth.
    configuration->queueDepth = 3;
    return configuration;
  }
};

struct FrameShape {
  std::int64_t width;
  std::int64_t height;
  std::uint32_t pixelFormat;
};

// Joins the stream helpers with a parameter, so that plain TEST_F cases can use SimStreamTest
// without one.
class SimStreamFrameTest : public SimStreamTest,
                           public ::testing::WithParamInterface<FrameShape> {};

TEST_P(SimStreamFrameTest, FramesHaveTheConfiguredShapeAndPace) {
  const FrameShape shape = GetParam();
  auto configuration = videoConfiguration(shape.width, shape.height, 60);
  configuration->pixelFormat = shape.pixelFormat;
  auto output = std::make_shared<RecordingOutput>();
  auto stream = makeStream(configuration);
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, mainQueueRef()), nullptr);
  ASSERT_EQ(start(*stream), nullptr);
  EXPECT_TRUE(stream->isRunning());
  // Five frames give at least four gaps to measure below.
  ASSERT_TRUE(output->waitFor(5));

  auto sample = output->last();
  ASSERT_TRUE(sample && sample->imageBuffer());
  const media::PixelBuffer& buffer = *sample->imageBuffer();
  EXPECT_EQ(buffer.width(), static_cast<std::size_t>(shape.width));
  EXPECT_EQ(buffer.height(), static_cast<std::size_t>(shape.height));
  EXPECT_EQ(buffer.pixelFormatType(), shape.pixelFormat);
  EXPECT_NE(buffer.baseAddress(), nullptr);
  if (shape.pixelFormat == media::kPixelFormat32BGRA) {
    EXPECT_FALSE(buffer.isPlanar());
    // Rows may be padded, so the stride is only bounded from below, and the data size is checked
    // against the actual stride instead of the width.
    EXPECT_GE(buffer.bytesPerRow(), buffer.width() * 4);
    EXPECT_GE(buffer.dataSize(), buffer.bytesPerRow() * buffer.height());
  } else {
    ASSERT_EQ(buffer.planes().size(), 2u);
    // The second plane is half as wide, rounded up so that an odd last column is covered: 641
    // gives 642 / 2 = 321.
    EXPECT_EQ(buffer.planes()[1].width, (buffer.width() + 1) / 2);
  }

  // Never two frames closer than the minimum frame interval; all on the output's queue.
  const std::int64_t minimumGap =
      tasks::Clock::scaled(std::chrono::nanoseconds(1000000000 / 60)).count();
  auto received = output->received();
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].type, sc::kStreamOutputScreen);
    EXPECT_EQ(received[i].stream, stream.get());
    EXPECT_TRUE(received[i].onMainThread);
    // Time stamps count nanoseconds, so their values can be subtracted directly and compared with
    // the gap: 1000000000 / 60 = 16666666 before the test clock's scaling.
    EXPECT_EQ(received[i].pts.timescale, 1000000000);
    if (i > 0) {
      EXPECT_GE(received[i].pts.value - received[i - 1].pts.value, minimumGap);
    }
  }
  EXPECT_EQ(stream->audioBuffersProduced(), 0u);  // audio was not configured
  EXPECT_EQ(stop(*stream), nullptr);
}

// A very flat frame, a large one and the smallest possible, then odd sides in the planar format,
// the one shape that takes the two-plane branch.
INSTANTIATE_TEST_SUITE_P(Shapes, SimStreamFrameTest,
                         ::testing::Values(FrameShape{1000, 10, media::kPixelFormat32BGRA},
                                           FrameShape{3840, 2160, media::kPixelFormat32BGRA},
                                           FrameShape{1, 1, media::kPixelFormat32BGRA},
                                           FrameShape{641, 361, media::kPixelFormat420v}));

// Samples must be kept here. A released buffer could come back for the next frame, and then both
// entries would point at the same memory.
TEST_F(SimStreamTest, ConsecutiveFramesCarryDifferentPixels) {
  auto output = std::make_shared<RecordingOutput>(/*keep=*/true);
  auto configuration = videoConfiguration(64, 4);
  // More buffers than the two compared, so holding them does not stall the stream.
  configuration->queueDepth = 8;
  auto stream = makeStream(configuration);
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, mainQueueRef()), nullptr);
  ASSERT_EQ(start(*stream), nullptr);
  ASSERT_TRUE(output->waitFor(2));
  auto received = output->received();
  auto& a = *received[0].sample->imageBuffer();
  auto& b = *received[1].sample->imageBuffer();
  EXPECT_NE(a.baseAddress(), b.baseAddress());  // two buffers of the pool, both held
  // Compares whole buffers; a single differing byte is enough.
  EXPECT_FALSE(std::equal(a.baseAddress(), a.baseAddress() + a.dataSize(), b.baseAddress()));
}

TEST_F(SimStreamTest, HeldBuffersMakeTheStreamSkipUntilReleased) {
  auto output = std::make_shared<RecordingOutput>(/*keep=*/true);
  auto configuration = videoConfiguration(320, 240);
  // With two buffers and an output that keeps each sample, the third frame finds the pool empty.
  configuration->queueDepth = 2;
  auto stream = makeStream(configuration);
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, mainQueueRef()), nullptr);
  ASSERT_EQ(start(*stream), nullptr);

  // Two skips show that the stream kept trying after running dry, instead of having just been
  // slow.
  ASSERT_TRUE(eventually([&] { return stream->framesSkipped() >= 2; }));
  EXPECT_EQ(stream->framesProduced(), 2u);  // every buffer is held: nothing more to hand out
  ASSERT_TRUE(output->waitFor(2));
  EXPECT_EQ(output->count(), 2u);

  output->dropAll();
  // The two old entries still count, so reaching three takes a frame made after the release.
  EXPECT_TRUE(output->waitFor(3));
  EXPECT_GT(stream->framesProduced(), 2u);
}

TEST_F(SimStreamTest, AudioFollowsTheConfiguredFormat) {
  auto configuration = videoConfiguration(16, 16);
  configuration->capturesAudio = true;
  configuration->sampleRate = 44100;
  configuration->channelCount = 2;
  // The loop below reads `r.sample`, which is null unless samples are kept.
  auto output = std::make_shared<RecordingOutput>(/*keep=*/true);
  auto stream = makeStream(configuration);
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputAudio, mainQueueRef()), nullptr);
  EXPECT_EQ(stream->outputTypes(), std::vector<std::int64_t>{sc::kStreamOutputAudio});
  ASSERT_EQ(start(*stream), nullptr);
  ASSERT_TRUE(output->waitFor(3));

  for (auto& r : output->received()) {
    EXPECT_EQ(r.type, sc::kStreamOutputAudio);  // no screen output: no frames
    ASSERT_TRUE(r.sample->formatDescription());
    auto* asbd = r.sample->formatDescription()->streamBasicDescription();
    ASSERT_NE(asbd, nullptr);
    EXPECT_EQ(asbd->mSampleRate, 44100.0);
    EXPECT_EQ(asbd->mFormatID, media::kAudioFormatLinearPCM);
    EXPECT_EQ(asbd->mChannelsPerFrame, 2u);
    EXPECT_EQ(asbd->mBitsPerChannel, 32u);
    // Two interleaved channels of 32 bits: 2 × 4 = 8 bytes per frame, so 1024 frames fill a single
    // buffer of 8192 bytes.
    EXPECT_EQ(asbd->mBytesPerFrame, 8u);
    EXPECT_EQ(r.sample->numSamples(), 1024);
    ASSERT_EQ(r.sample->audioBuffers().size(), 1u);
    EXPECT_EQ(r.sample->audioBuffers()[0]->size(), 1024u * 2 * 4);
    EXPECT_EQ(r.sample->imageBuffer(), nullptr);
  }
  // The configuration has a frame size, but frames are made only for a screen output, and none was
  // added.
  EXPECT_EQ(stream->framesProduced(), 0u);
}

// Covers two ways to end: one stream is stopped and kept, the other is dropped while running.
// Different counters are watched, because the dropped stream can no longer be asked and only its
// output still knows what arrived.
TEST_F(SimStreamTest, StoppedAndReleasedStreamsProduceNoMore) {
  auto stoppedOutput = std::make_shared<RecordingOutput>();
  auto stopped = makeStream(videoConfiguration(32, 32));
  ASSERT_EQ(stopped->addStreamOutput(stoppedOutput, sc::kStreamOutputScreen, mainQueueRef()),
            nullptr);
  ASSERT_EQ(start(*stopped), nullptr);
  ASSERT_TRUE(stoppedOutput->waitFor(1));
  ASSERT_EQ(stop(*stopped), nullptr);
  EXPECT_FALSE(stopped->isRunning());
  // Read after the stop has completed, so a frame made while stopping is part of the baseline.
  const auto producedAtStop = stopped->framesProduced();

  auto releasedOutput = std::make_shared<RecordingOutput>();
  std::weak_ptr<SimStream> released;
  {
    // The test's one strong reference. It ends with the block, without a call to stop, so the
    // stream has to end through its release alone.
    auto stream = makeStream(videoConfiguration(32, 32));
    released = stream;
    ASSERT_EQ(stream->addStreamOutput(releasedOutput, sc::kStreamOutputScreen, mainQueueRef()),
              nullptr);
    ASSERT_EQ(start(*stream), nullptr);
    ASSERT_TRUE(releasedOutput->waitFor(1));
  }
  // Deliveries under way hold the stream for a moment; then it is gone for good.
  ASSERT_TRUE(eventually([&] { return released.expired(); }));
  // Read only once the stream has expired; before that, a delivery under way could still raise the
  // count.
  const auto deliveredAtRelease = releasedOutput->count();

  // A third stream runs for a while; the other two stay silent meanwhile.
  auto witnessOutput = std::make_shared<RecordingOutput>();
  auto witness = makeStream(videoConfiguration(32, 32));
  ASSERT_EQ(witness->addStreamOutput(witnessOutput, sc::kStreamOutputScreen, mainQueueRef()),
            nullptr);
  ASSERT_EQ(start(*witness), nullptr);
  // Five frames of a running stream stand in for a fixed sleep: in that time the other two would
  // have produced as well.
  ASSERT_TRUE(witnessOutput->waitFor(5));
  // All three outputs deliver on the main queue, so a late sample still queued there is counted
  // before the comparison.
  EXPECT_TRUE(test::drainMainQueue());
  EXPECT_EQ(stopped->framesProduced(), producedAtStop);
  EXPECT_EQ(releasedOutput->count(), deliveredAtRelease);

  // `stopped` and `witness` remain. A stopped stream stays listed as long as someone holds it,
  // while streamsCreated() also counts the released one.
  EXPECT_EQ(desktop->streams().size(), 2u);  // the released one is no longer listed
  EXPECT_EQ(desktop->streamsCreated(), 3u);
  EXPECT_EQ(stopped->startCount(), 1u);
  EXPECT_EQ(stopped->stopCount(), 1u);
}

TEST_F(SimStreamTest, StopWithErrorEndsTheStreamAndTellsTheDelegate) {
  auto output = std::make_shared<RecordingOutput>();
  // The same object serves as output and as delegate, so frames and the stop end up in one record.
  auto stream = makeStream(videoConfiguration(32, 32), output);
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, mainQueueRef()), nullptr);
  ASSERT_EQ(start(*stream), nullptr);
  ASSERT_TRUE(output->waitFor(1));

  auto error = rt::makeError("SCStreamErrorDomain", -3821, "The display went away.");
  stream->stopWithError(error);
  // Holds as soon as stopWithError() returns, while the delegate's call may come later and has to
  // be waited for.
  EXPECT_FALSE(stream->isRunning());
  ASSERT_TRUE(output->waitForStop());
  EXPECT_EQ(output->stopError(), error);
  EXPECT_EQ(output->stoppedStream(), stream.get());
  // Samples come on the main queue, but the delegate is told on another thread, so code in that
  // callback must not assume the main thread.
  EXPECT_FALSE(output->stopOnMain());
}

TEST_F(SimStreamTest, PushDeliversThroughTheMatchingOutputOrTheFirst) {
  auto stream = makeStream(videoConfiguration(32, 32));
  auto pts = media::makeTime(5, 600);
  // Without any output there is nowhere to deliver, and push() says so with false.
  EXPECT_FALSE(stream->push(makeFrameSample(8, 8, 0, pts), sc::kStreamOutputScreen));

  auto screen = std::make_shared<RecordingOutput>();
  auto audio = std::make_shared<RecordingOutput>();
  // Added first on purpose: the screen output is the fallback for types that have no output of
  // their own.
  ASSERT_EQ(stream->addStreamOutput(screen, sc::kStreamOutputScreen, mainQueueRef()), nullptr);
  ASSERT_EQ(stream->addStreamOutput(audio, sc::kStreamOutputAudio, mainQueueRef()), nullptr);

  // Not started: only pushed samples arrive.
  EXPECT_TRUE(stream->push(makeAudioSample(2, 48000, 1024, pts), sc::kStreamOutputAudio));
  // No output was added for microphone samples, so this one goes to the first output, and it keeps
  // its own type instead of taking that of the output.
  EXPECT_TRUE(stream->push(makeAudioSample(1, 48000, 512, pts), sc::kStreamOutputMicrophone));
  ASSERT_TRUE(audio->waitFor(1));
  ASSERT_TRUE(screen->waitFor(1));
  EXPECT_EQ(audio->received()[0].type, sc::kStreamOutputAudio);
  EXPECT_EQ(screen->received()[0].type, sc::kStreamOutputMicrophone);
  EXPECT_TRUE(screen->received()[0].onMainThread);
  EXPECT_EQ(screen->received()[0].pts, pts);
}

TEST_F(SimStreamTest, ProductionSwitchPausesStreamsAndSessions) {
  // Switched off before the start, so the stream has no chance to produce a frame first.
  desktop->setStreamsProduce(false);
  auto output = std::make_shared<RecordingOutput>();
  auto stream = makeStream(videoConfiguration(32, 32));
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, mainQueueRef()), nullptr);
  ASSERT_EQ(start(*stream), nullptr);
  // A pushed sample still arrives, and it arrives after anything produced before it.
  ASSERT_TRUE(stream->push(makeFrameSample(8, 8, 0, media::makeTime(1, 600)), 0));
  ASSERT_TRUE(output->waitFor(1));
  // Together with the order of arrival, zero here means that nothing was produced at all, not that
  // a frame is merely late.
  EXPECT_EQ(stream->framesProduced(), 0u);

  desktop->setStreamsProduce(true);
  EXPECT_TRUE(eventually([&] { return stream->framesProduced() > 0; }));
  // One pushed sample and at least one produced frame.
  EXPECT_TRUE(output->waitFor(2));
}

TEST_F(SimStreamTest, ConfigurationDefaultsGiveSixtyFramesPerSecondAtFullHD) {
  auto output = std::make_shared<RecordingOutput>();
  // Nothing is set on the configuration, so the size, format and pace checked below are its
  // defaults.
  auto stream = makeStream(std::make_shared<sc::StreamConfiguration>());
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, mainQueueRef()), nullptr);
  ASSERT_EQ(start(*stream), nullptr);
  ASSERT_TRUE(output->waitFor(3));
  auto received = output->received();
  const std::int64_t minimumGap =
      tasks::Clock::scaled(std::chrono::nanoseconds(1000000000 / 60)).count();
  for (std::size_t i = 1; i < received.size(); ++i)
    EXPECT_GE(received[i].pts.value - received[i - 1].pts.value, minimumGap);
  auto& buffer = *output->last()->imageBuffer();
  EXPECT_EQ(buffer.width(), 1920u);
  EXPECT_EQ(buffer.height(), 1080u);
  EXPECT_EQ(buffer.pixelFormatType(), media::kPixelFormat32BGRA);
}

// Microphone sessions.

class RecordingAudioDelegate : public sys::AudioSampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(const sys::CaptureOutputRef& output,
                                          const media::SampleBufferRef& sample,
                                          const sys::CaptureConnectionRef& connection) override {
    std::lock_guard lock(mutex_);
    samples_.push_back(sample);
    outputs_.push_back(output.get());
    // Once false, both flags stay false, so one delivery on the wrong thread or without a
    // connection is remembered whatever follows.
    onMain_ = onMain_ && dispatch::isMainThread();
    hadConnection_ = hadConnection_ && connection != nullptr;
    changed_.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return samples_.size() >= count; });
  }
  std::vector<media::SampleBufferRef> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // Also covers the connection, not just the thread. It is true before anything has arrived, so it
  // means something only after waitFor().
  bool allOnMain() const {
    std::lock_guard lock(mutex_);
    return onMain_ && hadConnection_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<media::SampleBufferRef> samples_;
  std::vector<const sys::CaptureOutput*> outputs_;
  bool onMain_ = true;
  bool hadConnection_ = true;
};

class SimSessionTest : public test::DesktopTest {
 protected:
  // A session with the default microphone and an audio output to `delegate`.
  sys::CaptureSessionRef makeSession(std::shared_ptr<RecordingAudioDelegate> delegate) {
    // Wires the session in the order the API expects: each input and output is asked about with
    // canAdd before it is added. The session is returned idle, so the caller decides when it
    // starts.
    sys::MediaCapture& media = *desktop->services()->mediaCapture;
    auto session = media.makeCaptureSession();
    rt::ErrorRef error;
    auto input = media.makeDeviceInput(media.defaultDevice(sys::kMediaTypeAudio), &error);
    // The error text is printed only on failure, and the error may be null even then.
    EXPECT_TRUE(input) << (error ? error->description() : "");
    EXPECT_TRUE(session->canAddInput(input));
    session->addInput(input);
    auto output = media.makeAudioDataOutput();
    output->setSampleBufferDelegate(std::move(delegate), mainQueueRef());
    EXPECT_TRUE(session->canAddOutput(output));
    session->addOutput(output);
    return session;
  }
};

// Uses the session's own production, with nothing pushed: one channel at 48000 Hz in blocks of
// 1024 samples.
TEST_F(SimSessionTest, RunningSessionDeliversMonoMicrophoneAudio) {
  auto delegate = std::make_shared<RecordingAudioDelegate>();
  auto session = makeSession(delegate);
  session->startRunning();
  EXPECT_TRUE(session->isRunning());
  ASSERT_TRUE(delegate->waitFor(3));
  for (auto& sample : delegate->samples()) {
    auto* asbd = sample->formatDescription()->streamBasicDescription();
    ASSERT_NE(asbd, nullptr);
    EXPECT_EQ(asbd->mSampleRate, 48000.0);
    EXPECT_EQ(asbd->mChannelsPerFrame, 1u);
    EXPECT_EQ(asbd->mFormatID, media::kAudioFormatLinearPCM);
    EXPECT_EQ(sample->numSamples(), 1024);
  }
  // Valid here because three samples have already arrived.
  EXPECT_TRUE(delegate->allOnMain());
  session->stopRunning();
  EXPECT_FALSE(session->isRunning());
}

TEST_F(SimSessionTest, PushedMicrophoneSamplesReachOnlyRunningSessions) {
  // With production off, the pushed sample is the only one that can arrive, which makes the exact
  // count of 1 below possible.
  desktop->setStreamsProduce(false);
  auto running = std::make_shared<RecordingAudioDelegate>();
  auto idle = std::make_shared<RecordingAudioDelegate>();
  auto runningSession = makeSession(running);
  // Fully wired like the other session but never started, so only its idle state can keep the
  // sample away.
  auto idleSession = makeSession(idle);
  runningSession->startRunning();

  auto sample = makeAudioSample(1, 48000, 1024, media::makeTime(7, 600));
  desktop->pushMicrophoneSample(sample);
  ASSERT_TRUE(running->waitFor(1));
  // A sample sent to the idle session by mistake would wait on this same queue; draining it makes
  // the zero below reliable.
  EXPECT_TRUE(test::drainMainQueue());
  EXPECT_EQ(running->count(), 1u);  // nothing produced while production is off
  // The very sample that was pushed, not a copy.
  EXPECT_EQ(running->samples()[0], sample);
  EXPECT_EQ(idle->count(), 0u);
  // Sessions are listed whether or not they run.
  EXPECT_EQ(desktop->captureSessions().size(), 2u);
}

// Sample builders.

TEST(SimSampleBuilders, FrameSampleHoldsThePatternAtItsStride) {
  auto pts = media::makeTime(3, 600);
  // Three pixels take 12 bytes, so a stride of 16 leaves 4 bytes of padding in each row.
  auto sample = makeFrameSample(3, 2, 16, pts);
  EXPECT_EQ(sample->presentationTimeStamp(), pts);
  auto& buffer = *sample->imageBuffer();
  ASSERT_EQ(buffer.bytesPerRow(), 16u);
  const std::uint8_t* base = buffer.baseAddress();
  ASSERT_NE(base, nullptr);
  // Byte i of row r is (31 × r + i) mod 256: row 1 starts at offset 16 with 31 and ends with 31 +
  // 11 = 42. Padding is not checked. Shifting each row's values shows up a stride that was
  // ignored.
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(base[r * 16 + i], (r * 31 + i) & 0xFF);

  // A stride of 0 asks for tightly packed rows: 3 × 4 = 12.
  EXPECT_EQ(makeFrameSample(3, 2, 0, pts)->imageBuffer()->bytesPerRow(), 12u);
  // There is still an image buffer, only its base address is null, so consumers can be tested
  // against pixels they cannot reach.
  auto empty = makeFrameSample(3, 2, 0, pts, media::kPixelFormat32BGRA, /*nullBase=*/true);
  EXPECT_EQ(empty->imageBuffer()->baseAddress(), nullptr);
  auto planar = makePlanarFrameSample(5, 3, pts)->imageBuffer();
  EXPECT_TRUE(planar->isPlanar());
  EXPECT_EQ(planar->pixelFormatType(), media::kPixelFormat420v);
}

TEST(SimSampleBuilders, AudioSampleLayouts) {
  auto pts = media::makeTime(0, 48000);
  auto interleaved = makeAudioSample(2, 48000, 256, pts);
  ASSERT_EQ(interleaved->audioBuffers().size(), 1u);
  // Interleaved: both channels share one buffer of 256 × 2 × 4 = 2048 bytes.
  EXPECT_EQ(interleaved->audioBuffers()[0]->size(), 256u * 2 * 4);
  // Not interleaved: one buffer per channel, 256 × 4 = 1024 bytes each, and mBytesPerFrame then
  // describes a single channel's buffer, 4 instead of 8.
  auto planar = makeAudioSample(2, 48000, 256, pts, /*interleaved=*/false);
  ASSERT_EQ(planar->audioBuffers().size(), 2u);
  EXPECT_EQ(planar->audioBuffers()[1]->size(), 256u * 4);
  EXPECT_EQ(planar->formatDescription()->streamBasicDescription()->mBytesPerFrame, 4u);
  // The format ID is passed through as given, so a test can build a sample that does not claim to
  // be linear PCM.
  auto other = makeAudioSample(1, 44100, 10, pts, true, 0x61616320);
  EXPECT_EQ(other->formatDescription()->streamBasicDescription()->mFormatID, 0x61616320u);
  EXPECT_EQ(other->numSamples(), 10);
}

}  // namespace
}  // namespace scm::sim
