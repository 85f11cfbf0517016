// Where routed samples go inside the engine: the host's callbacks in their fixed orders, the
// capture's time origin, the audio diagnostics, the stream-failure handling and the drops.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <latch>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "tests/support/Fixture.h"

namespace scm::engine {
namespace {

using test::onStrand;

// Set while the platform's sample callback runs, so a host callback can tell whether it was
// called from inside it (on the sample queue).
thread_local bool insideSampleCallback = false;

// Feeds samples to an engine and records which host callbacks run, in which order and with which
// times. useActor() marks the engine as capturing and streaming and registers callbacks that
// append to the fixture's lists, so no stream has to start. route() and routeSession() call the
// engine's delivery methods on the strand, while the last tests go through the output delegate,
// which hands its work over to the strand. The lists are written on the strand, so they are read
// after onStrand returns or inside it. Times count 1/600 s: at(10.5) is 6300 units, fractions cut
// off.
media::Time at(double seconds) {
  return media::makeTime(static_cast<std::int64_t>(seconds * 600), 600);
}

media::SampleBufferRef frame(double seconds) { return sim::makeFrameSample(8, 2, 48, at(seconds)); }

// Without a format the sample is built by hand with a null format description, and formatID has no
// effect. Both forms hold 1024 samples, so the logged count is the same.
media::SampleBufferRef audio(double seconds, bool withFormat = true,
                             std::uint32_t formatID = media::kAudioFormatLinearPCM) {
  if (!withFormat)
    return media::SampleBuffer::makeAudio(nullptr, 1024, {std::make_shared<rt::Bytes>(8192)},
                                          at(seconds), media::makeTime(1024, 48000));
  return sim::makeAudioSample(2, 48000, 1024, at(seconds), true, formatID);
}

class RoutingTest : public test::DesktopTest {
 protected:
  // Gives each test an engine with its callbacks registered; a test may call useActor() again to
  // replace it.
  void SetUp() override { useActor(CaptureActor::create()); }

  // Registers every callback, each noting its name (and the direct video time) in `events`.
  void useActor(std::shared_ptr<CaptureActor> a, bool withWebRTCAudio = true) {
    actor = std::move(a);
    onStrand(actor, [this, withWebRTCAudio](CaptureActor& a) {
      // Set by hand in place of a real start, because the engine drops samples unless both flags
      // are true.
      a.isCapturing = true;
      a.isStreaming = true;
      a.setDirectVideoCallback([this](const media::PixelBufferRef& pixels, double rel) {
        events.push_back("directVideo");
        directTimes.push_back(rel);
        directPixels.push_back(pixels);
      });
      a.setVideoCallback([this](const media::SampleBufferRef& s) {
        events.push_back("videoBuffer");
        videoSamples.push_back(s);
      });
      a.setWebRTCVideoCallback([this](rt::Dictionary record) {
        events.push_back("webrtcVideo");
        // Once true, the flag stays true, so a single call made inside the platform's callback is
        // not hidden by later ones.
        calledInsideSampleCallback = calledInsideSampleCallback || insideSampleCallback;
        records.push_back(std::move(record));
      });
      a.setDirectAudioCallback(
          [this](const media::SampleBufferRef&) { events.push_back("directAudio"); });
      a.setAudioCallback(
          [this](const media::SampleBufferRef&) { events.push_back("audioBuffer"); });
      // When this is skipped the slot stays empty on a new engine, which leads to the log line
      // about the nil callback.
      if (withWebRTCAudio)
        a.setWebRTCAudioCallback(
            [this](const media::SampleBufferRef&) { events.push_back("webrtcAudio"); });
      return 0;
    });
  }

  // Delivers without a stream object. The callbacks run inside the delivery and onStrand waits for
  // it, so the lists can be read as soon as this returns.
  void route(const media::SampleBufferRef& sample, std::int64_t type) {
    onStrand(actor, [&](CaptureActor& a) {
      a.deliverStreamSample(nullptr, sample, type);
      return 0;
    });
  }
  // The microphone session has its own way in, which takes no output type and treats the time
  // origin differently from the stream's.
  void routeSession(const media::SampleBufferRef& sample) {
    onStrand(actor, [&](CaptureActor& a) {
      a.deliverSessionSample(nullptr, sample, nullptr);
      return 0;
    });
  }
  media::Time firstSampleTime() {
    return onStrand(actor, [](CaptureActor& a) { return a.firstSampleTime; });
  }

  std::shared_ptr<CaptureActor> actor;
  // Written by the callbacks on the strand; read after the routing task has finished.
  std::vector<std::string> events;
  // Seconds since the capture's first sample, one entry per direct video call.
  std::vector<double> directTimes;
  // Kept so that a test can see that the callback got the sample's own pixel buffer and not a
  // copy.
  std::vector<media::PixelBufferRef> directPixels;
  std::vector<media::SampleBufferRef> videoSamples;
  std::vector<rt::Dictionary> records;
  bool calledInsideSampleCallback = false;
};

using CallbackNames = std::vector<std::string>;

// The frame at 10.0 becomes the time origin and is reported as 0.0, so the frame at 10.5 is
// reported as 0.5. One sample reaches all three video callbacks before the next is routed.
TEST_F(RoutingTest, ScreenSamplesReachTheVideoCallbacksInOrder) {
  auto first = frame(10.0);
  route(first, sc::kStreamOutputScreen);
  EXPECT_EQ(events, (CallbackNames{"directVideo", "videoBuffer", "webrtcVideo"}));
  ASSERT_EQ(directPixels.size(), 1u);
  EXPECT_EQ(directPixels[0], first->imageBuffer());
  EXPECT_EQ(directTimes[0], 0.0);
  EXPECT_EQ(videoSamples[0], first);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].at("width").get<std::int64_t>(), 8);
  EXPECT_EQ(*records[0].at("dataSize").get<std::int64_t>(), 64);

  route(frame(10.5), sc::kStreamOutputScreen);
  ASSERT_EQ(directTimes.size(), 2u);
  EXPECT_EQ(directTimes[1], 0.5);
  // The record keeps the sample's own time; only the direct callback gets the relative one.
  EXPECT_EQ(*records[1].at("timestamp").get<double>(), 10.5);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(RoutingTest, ScreenSampleWithoutPixelBufferCallsNothing) {
  // An audio sample labelled as a screen sample has no image buffer, so there is nothing to hand
  // on; the engine skips it without a log line.
  route(audio(3.0), sc::kStreamOutputScreen);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(firstSampleTime(), at(3.0));  // the origin is taken before the type is looked at
}

TEST_F(RoutingTest, SystemAudioIsLoggedAndDeliveredInOrder) {
  struct Case {
    const char* what;
    bool withFormat;
    std::uint32_t formatID;
    bool withWebRTCAudio;
    std::vector<std::string> lines;
    CallbackNames events;
  };
  // The sample at 2.0 is the first one its engine gets, so it becomes the origin and is logged as
  // 0.0.
  const std::string received = "🎵 System audio buffer received, time: 0.0";
  const std::string count = "🎵 Audio samples in buffer: 1024";
  // The log shows a format's four-character code as a decimal number: 0x61616320 is 1633772320. A
  // format other than linear PCM brings a warning but is still delivered. Without a format
  // description the format lines are left out, and the count and the callbacks stay.
  const Case cases[] = {
      {"linear PCM",
       true,
       media::kAudioFormatLinearPCM,
       true,
       {received, "🎵 Audio format - Channels: 2, Sample Rate: 48000.0, Format: 1819304813",
        "🎵 Audio is Linear PCM - good for processing", count, "🎵 Calling webrtcAudioCallback"},
       {"directAudio", "audioBuffer", "webrtcAudio"}},
      {"no real-time callback",
       true,
       media::kAudioFormatLinearPCM,
       false,
       {received, "🎵 Audio format - Channels: 2, Sample Rate: 48000.0, Format: 1819304813",
        "🎵 Audio is Linear PCM - good for processing", count, "⚠️ webrtcAudioCallback is nil!"},
       {"directAudio", "audioBuffer"}},
      {"another format",
       true,
       0x61616320,  // 'aac '
       true,
       {received, "🎵 Audio format - Channels: 2, Sample Rate: 48000.0, Format: 1633772320",
        "⚠️ Audio format is not Linear PCM: 1633772320", count,
        "🎵 Calling webrtcAudioCallback"},
       {"directAudio", "audioBuffer", "webrtcAudio"}},
      {"no format description",
       false,
       0,
       true,
       {received, count, "🎵 Calling webrtcAudioCallback"},
       {"directAudio", "audioBuffer", "webrtcAudio"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    log.clear();
    // A new engine is needed for the row without the real-time callback: useActor() does not clear
    // a slot, so the former engine would still have the callback from the row before.
    useActor(CaptureActor::create(), c.withWebRTCAudio);
    route(audio(2.0, c.withFormat, c.formatID), sc::kStreamOutputAudio);
    EXPECT_EQ(logLines(), c.lines);
    EXPECT_EQ(events, c.events);
  }
}

// Microphone samples from the stream log one line each, without the format details that system
// audio gets. The first one sets the origin at 1.0, so the second is logged as 0.25.
TEST_F(RoutingTest, MicrophoneStreamSamplesSkipTheDirectAudioCallback) {
  route(audio(1.0), sc::kStreamOutputMicrophone);
  route(audio(1.25), sc::kStreamOutputMicrophone);
  EXPECT_EQ(events, (CallbackNames{"audioBuffer", "webrtcAudio", "audioBuffer", "webrtcAudio"}));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"🎵 Microphone audio buffer received, time: 0.0",
                                      "🎵 Microphone audio buffer received, time: 0.25"}));
}

// Type 7 reaches no callback, yet its sample at 4.0 sets the origin. The screen frame at 4.25 is
// therefore reported as 0.25 and not as 0.0.
TEST_F(RoutingTest, UnknownTypeIsLoggedOnceAndStillSetsTheOrigin) {
  route(frame(4.0), 7);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{"⚠️ Unknown stream output type"});
  EXPECT_EQ(firstSampleTime(), at(4.0));
  route(frame(4.25), sc::kStreamOutputScreen);
  ASSERT_EQ(directTimes.size(), 1u);
  EXPECT_EQ(directTimes[0], 0.25);
}

// Audio and video share one origin: the audio at 5.0 sets it, so the frame at 6.0 is reported as
// 1.0. After the reset the frame at 20.0 sets a new origin and is reported as 0.0.
TEST_F(RoutingTest, ANewCaptureStartsItsTimeAtZero) {
  route(audio(5.0), sc::kStreamOutputAudio);
  route(frame(6.0), sc::kStreamOutputScreen);
  // What a completed stop leaves behind.
  onStrand(actor, [](CaptureActor& a) {
    // A zero firstSampleTime means that no origin has been taken yet, so the next stream sample
    // becomes the origin.
    a.firstSampleTime = a.lastVideoTime = a.lastAudioTime = media::kTimeZero;
    return 0;
  });
  route(frame(20.0), sc::kStreamOutputScreen);
  EXPECT_EQ(directTimes, (std::vector<double>{1.0, 0.0}));
}

TEST_F(RoutingTest, NothingIsRoutedUnlessCapturingAndStreaming) {
  struct Case {
    bool capturing, streaming;
  };
  // The three combinations in which at least one flag is off; each must drop samples on every
  // route.
  for (Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "capturing " << c.capturing << " streaming " << c.streaming);
    onStrand(actor, [c](CaptureActor& a) {
      a.isCapturing = c.capturing;
      a.isStreaming = c.streaming;
      return 0;
    });
    route(frame(1.0), sc::kStreamOutputScreen);
    route(audio(1.0), sc::kStreamOutputAudio);
    route(audio(1.0), sc::kStreamOutputMicrophone);
    // Even the unknown type logs nothing here, so the flags are looked at before the type.
    route(frame(1.0), 7);
    routeSession(audio(1.0));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(logLines().empty());
    // A dropped sample must not leave an origin behind, or the first sample delivered later would
    // not be reported as 0.0.
    EXPECT_TRUE(onStrand(actor, [](CaptureActor& a) {
      return a.firstSampleTime == media::kTimeZero && a.lastAudioTime == media::kTimeZero;
    }));
  }
}

// With no origin, a session sample keeps its own time, so 7.5 is logged and stored as 7.5 while
// the origin stays zero. The frame at 7.0 then sets the origin, and the next session sample at
// 7.75 becomes 0.75.
TEST_F(RoutingTest, SessionMicrophoneSamplesFollowButNeverSetTheOrigin) {
  routeSession(audio(7.5));
  EXPECT_EQ(firstSampleTime(), media::kTimeZero);
  EXPECT_EQ(onStrand(actor, [](CaptureActor& a) { return a.lastAudioTime; }), at(7.5));

  route(frame(7.0), sc::kStreamOutputScreen);
  routeSession(audio(7.75));
  EXPECT_EQ(onStrand(actor, [](CaptureActor& a) { return a.lastAudioTime; }), at(0.75));
  EXPECT_EQ(linesStartingWith("Microphone buffer for WebRTC, time: "),
            (std::vector<std::string>{"Microphone buffer for WebRTC, time: 7.5",
                                      "Microphone buffer for WebRTC, time: 0.75"}));
  // Session samples skip the direct audio callback, just as the stream's microphone samples do.
  EXPECT_EQ(events, (CallbackNames{"audioBuffer", "webrtcAudio", "directVideo", "videoBuffer",
                                   "webrtcVideo", "audioBuffer", "webrtcAudio"}));
}

TEST_F(RoutingTest, AStreamStoppedWithAnErrorDeliversNoMore) {
  actor->outputDelegate->streamDidStopWithError(
      nullptr, rt::makeError("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3821,
                             "The display was disconnected."));
  // The delegate hands the error over to the strand, so the handling may not be finished when the
  // call returns; the log line tells when it is.
  ASSERT_TRUE(test::eventually(
      [&] { return logged("Stream stopped with error: The display was disconnected."); }));
  auto flags = onStrand(actor, [](CaptureActor& a) {
    return std::pair{a.isCapturing, a.isStreaming};
  });
  // The failure clears the streaming flag alone. Since delivery needs both flags, that is enough
  // to drop the samples routed below.
  EXPECT_TRUE(flags.first);
  EXPECT_FALSE(flags.second);

  route(frame(1.0), sc::kStreamOutputScreen);
  route(audio(1.0), sc::kStreamOutputAudio);
  EXPECT_TRUE(events.empty());
  // The one line is the stop message, so the two dropped samples were not logged.
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(RoutingTest, SamplesHandedOverReachTheCallbacksInDeliveryOrder) {
  // Frames lie 1/60 s apart, about 10 units of 1/600 s, so each has its own time and a swapped
  // pair would show in the records.
  constexpr int kFrames = 120;
  for (int i = 0; i < kFrames; ++i)
    actor->sampleBufferQueue->async([delegate = actor->outputDelegate, i] {
      // The flag is thread_local and set just for the delegate's call. A host callback run
      // directly by the delegate would see it as true; one run later on the strand sees false.
      insideSampleCallback = true;
      delegate->streamDidOutputSampleBuffer(nullptr, frame(1.0 + i / 60.0),
                                            sc::kStreamOutputScreen);
      insideSampleCallback = false;
    });
  // The size is read on the strand because the callbacks extend the list there while this thread
  // polls.
  ASSERT_TRUE(test::eventually(
      [&] { return onStrand(actor, [&](CaptureActor&) { return records.size(); }) == kFrames; }));
  onStrand(actor, [&](CaptureActor&) {
    // Both sides go through at(), so the cut-off fractions agree and the doubles can be compared
    // exactly.
    for (int i = 0; i < kFrames; ++i)
      EXPECT_EQ(*records[i].at("timestamp").get<double>(), media::seconds(at(1.0 + i / 60.0)));
    EXPECT_FALSE(calledInsideSampleCallback) << "a host callback ran on the sample queue";
    return 0;
  });
}

TEST_F(RoutingTest, TasksOfAReleasedEngineEndWithoutATrace) {
  // Delegate and strand are copied out first, since both are still used after the engine is gone.
  std::shared_ptr<delivery::CaptureOutputDelegate> delegate = actor->outputDelegate;
  tasks::Strand strand = actor->strand();
  std::latch release(1);
  asio::post(strand, [&release] { release.wait(); });  // keeps the handed-over tasks queued

  // Each kind of handover is queued behind the blocked strand: screen, audio, session microphone
  // and stream failure. Every one of them must find the engine gone when it finally runs.
  delegate->streamDidOutputSampleBuffer(nullptr, frame(1.0), sc::kStreamOutputScreen);
  delegate->streamDidOutputSampleBuffer(nullptr, audio(1.0), sc::kStreamOutputAudio);
  delegate->captureOutputDidOutputSampleBuffer(nullptr, audio(1.0), nullptr);
  delegate->streamDidStopWithError(nullptr, rt::makeError("D", 1, "gone"));
  std::weak_ptr<CaptureActor> engine = actor;
  // Drops the last owner while the tasks still wait in the queue.
  actor.reset();
  EXPECT_TRUE(engine.expired());  // queued tasks do not keep the engine alive

  release.count_down();
  std::latch drained(1);
  // Posted behind the queued tasks, so waiting for it gives them their turn before the lists and
  // the log are read. It also keeps both latches alive until the posted lambdas that refer to them
  // have used them.
  asio::post(strand, [&drained] { drained.count_down(); });
  drained.wait();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace scm::engine
