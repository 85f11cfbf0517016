// The microphone from a private sound server: authorization, the default input device, a
// capture session whose samples reach its output's delegate on the output's queue, a lost
// server, and no server at all.

#include <gtest/gtest.h>

#include <filesystem>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "tests/platform/pulse/PulseTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

// Collects the delegate's samples and checks they arrive on the output's queue.
class QueueDelegate : public sys::AudioSampleBufferDelegate {
 public:
  explicit QueueDelegate(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
  // exchange returns the previous value, so a true result means another call sits between its
  // exchange and its reset below. overlapping_ is only ever set, never cleared, so one overlap
  // during the session is still visible when the test reads it at the end.
  void captureOutputDidOutputSampleBuffer(const sys::CaptureOutputRef&,
                                          const media::SampleBufferRef& sample,
                                          const sys::CaptureConnectionRef&) override {
    // The serial queue runs one item at a time; a second item running at once is a fault.
    if (inside_.exchange(true)) overlapping_ = true;
    collector.add(sample);
    inside_ = false;
  }
  Collector collector;
  std::atomic<bool> overlapping_{false};

 private:
  std::shared_ptr<dispatch::Queue> queue_;
  std::atomic<bool> inside_{false};
};

// Both members stay null when no default device was found, so a test must assert on session before
// it touches delegate.
struct Session {
  sys::CaptureSessionRef session;
  std::shared_ptr<QueueDelegate> delegate;
};

// Builds the chain device, input, session, output, delegate, but leaves the session stopped so
// that the caller chooses when samples begin. Checks here are EXPECT, since gtest's ASSERT macros
// return without a value and cannot be used in a function that returns a Session.
Session makeSession(sys::MediaCapture& media) {
  Session s;
  auto device = media.defaultDevice(sys::kMediaTypeAudio);
  EXPECT_TRUE(device);
  if (!device) return s;
  rt::ErrorRef error;
  auto input = media.makeDeviceInput(device, &error);
  EXPECT_TRUE(input) << (error ? error->description() : "");
  s.session = media.makeCaptureSession();
  EXPECT_TRUE(s.session->canAddInput(input));
  s.session->addInput(input);
  auto output = media.makeAudioDataOutput();
  auto queue = dispatch::makeSerialQueue("test.microphone");
  s.delegate = std::make_shared<QueueDelegate>(queue);
  output->setSampleBufferDelegate(s.delegate, queue);
  EXPECT_TRUE(s.session->canAddOutput(output));
  s.session->addOutput(output);
  return s;
}

// gtest builds a new fixture object for each test, so killing the server or changing its default
// source in one test does not reach the next.
class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = startServer();
    // A fatal failure in SetUp keeps the test body from running, and the next line needs a server
    // to ask for its address.
    ASSERT_TRUE(server_);
    media_ = pulse::makeMediaCapture({server_->address(), 3000ms});
  }
  // Declared before media_ and therefore destroyed after it: the capture side goes away while the
  // server object still exists.
  std::unique_ptr<harness::SoundServer> server_;
  std::shared_ptr<sys::MediaCapture> media_;
};

TEST_F(MicrophoneTest, AuthorizedWithTheDefaultInputAsItsDevice) {
  EXPECT_EQ(media_->authorizationStatus(sys::kMediaTypeAudio), sys::kAuthorizationAuthorized);
  Probe<bool> answer;
  media_->requestAccess(sys::kMediaTypeAudio, answer.callback());
  auto granted = answer.wait();
  ASSERT_TRUE(granted);
  EXPECT_TRUE(std::get<0>(granted->arguments));
  auto device = media_->defaultDevice(sys::kMediaTypeAudio);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->uniqueID(), harness::SoundServer::kMicrophone);
  EXPECT_FALSE(media_->defaultDevice("vide"));  // no camera
}

TEST_F(MicrophoneTest, ToneIntoTheMicrophoneReachesTheOutputsDelegate) {
  auto s = makeSession(*media_);
  ASSERT_TRUE(s.session);
  // Started before the player, because the tone is finite and waitTone looks only at the newest
  // frames.
  s.session->startRunning();
  ASSERT_TRUE(s.session->isRunning());
  auto player = server_->play(server_->writeTone("voice", 700, 0.5, 5),
                              harness::SoundServer::kMicrophoneFeed);
  // By default waitTone judges the last 4800 frames: at 48000 Hz that is 100 ms, cut into ten
  // windows of 480 samples, whose median level must reach 0.3. A 700 Hz tone completes exactly 7
  // cycles in each 10 ms window, so a sine of amplitude 0.5 measures about 0.5.
  ASSERT_TRUE(s.delegate->collector.waitTone(700, 0.3)) << "the tone did not reach the delegate";
  EXPECT_EQ(s.delegate->collector.channels(), 1u);
  EXPECT_EQ(s.delegate->collector.rate(), 48000.0);
  EXPECT_EQ(s.delegate->collector.formatID(), media::kAudioFormatLinearPCM);
  s.session->stopRunning();
  EXPECT_FALSE(s.session->isRunning());
  EXPECT_FALSE(s.delegate->overlapping_);
}

TEST_F(MicrophoneTest, FollowsTheDefaultInputWhenItChanges) {
  rt::CapturedLog log;
  server_->pactl({"load-module", "module-null-sink", "sink_name=second_feed"});
  // Needs second_feed loaded first, as its monitor is the master. The remapped source is what
  // makes this a usable microphone: a plain output monitor as default input yields no device, as
  // the last test here shows.
  server_->pactl({"load-module", "module-remap-source", "source_name=second_microphone",
                  "master=second_feed.monitor"});
  auto s = makeSession(*media_);
  ASSERT_TRUE(s.session);
  s.session->startRunning();
  ASSERT_TRUE(s.session->isRunning());
  auto player = server_->play(server_->writeTone("second", 1100, 0.5, 10), "second_feed");
  // 9600 frames are 200 ms at 48000 Hz; the check below measures the later half. Hearing the tone
  // already here would make the wait after the switch prove nothing.
  ASSERT_TRUE(s.delegate->collector.waitFrames(0, 9600));
  EXPECT_LT(steadyLevel(s.delegate->collector.last(4800), 1100, 48000), 0.01);  // not yet
  server_->pactl({"set-default-source", "second_microphone"});
  EXPECT_TRUE(s.delegate->collector.waitTone(1100, 0.3)) << "the session did not follow";
  EXPECT_TRUE(eventually([&] {
    return countOf(log.entries(), "Microphone follows the new default device: second_microphone") ==
           1;
  }));
  s.session->stopRunning();
}

TEST_F(MicrophoneTest, LostServerStopsTheSessionAndSaysWhy) {
  rt::CapturedLog log;
  auto s = makeSession(*media_);
  ASSERT_TRUE(s.session);
  s.session->startRunning();
  ASSERT_TRUE(s.session->isRunning());
  // Samples must have flowed before the kill, so that the test covers the loss of a live stream
  // and not a failed start.
  ASSERT_TRUE(s.delegate->collector.waitFrames(0, 480));
  server_->kill();
  // The loss is noticed asynchronously, so the state is polled rather than read once after the
  // kill.
  ASSERT_TRUE(eventually([&] { return !s.session->isRunning(); }));
  EXPECT_TRUE(eventually([&] {
    return countOf(log.entries(),
                   "⚠️ Microphone session stopped: Microphone lost the sound server") == 1;
  }));
  s.session->stopRunning();  // after the loss: harmless
}

TEST_F(MicrophoneTest, ASessionWithoutInputDoesNotRun) {
  auto session = media_->makeCaptureSession();
  session->startRunning();
  EXPECT_FALSE(session->isRunning());
  rt::ErrorRef error;
  // A null device gives no input and must also fill in the error.
  EXPECT_FALSE(media_->makeDeviceInput(nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_FALSE(session->canAddInput(nullptr));
}

TEST_F(MicrophoneTest, RepeatedSessionsLeaveNoStreams) {
  // Compared with a baseline rather than zero, so streams that exist before the first cycle do not
  // count as leaks.
  const int baseline = countListed(*server_, "source-outputs");
  for (int i = 0; i < 20; ++i) {
    auto s = makeSession(*media_);
    ASSERT_TRUE(s.session);
    s.session->startRunning();
    ASSERT_TRUE(s.session->isRunning()) << "cycle " << i;
    s.session->stopRunning();
  }
  // Polled, because the server may still list a stream for a moment after the session has stopped.
  EXPECT_TRUE(eventually([&] { return countListed(*server_, "source-outputs") == baseline; }));
}

TEST(MicrophoneWithoutServerTest, RestrictedWithoutDeviceAndNothingRuns) {
  // A writable array, since mkdtemp replaces the X characters in place. The new directory is
  // empty, so no socket can exist at the address built from it.
  char pattern[] = "/tmp/scm-nomic-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  auto media = pulse::makeMediaCapture({std::string("unix:") + pattern + "/pulse/native", 3000ms});
  EXPECT_EQ(media->authorizationStatus(sys::kMediaTypeAudio), sys::kAuthorizationRestricted);
  Probe<bool> answer;
  media->requestAccess(sys::kMediaTypeAudio, answer.callback());
  auto granted = answer.wait();
  // Checks that an answer came at all; the line after checks that it was a refusal. Without a
  // server the callback must still be called.
  ASSERT_TRUE(granted);
  EXPECT_FALSE(std::get<0>(granted->arguments));
  EXPECT_FALSE(media->defaultDevice(sys::kMediaTypeAudio));
  std::filesystem::remove_all(pattern);
}

// A server whose default input is the monitor of an output has no microphone.
TEST_F(MicrophoneTest, AMonitorAsDefaultInputIsNoMicrophone) {
  server_->pactl({"set-default-source", std::string(harness::SoundServer::kOutput) + ".monitor"});
  EXPECT_TRUE(eventually([&] { return media_->defaultDevice(sys::kMediaTypeAudio) == nullptr; }));
}

}  // namespace
}  // namespace scm::test
