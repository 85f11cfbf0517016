// The manager object: construction, state queries, registrations, the test methods and the
// object-runtime surface, through the typed API and through dynamic invocation.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "CaptureModule/platform/sim/SimStream.h"
#include "tests/support/Fixture.h"

namespace scm::manager {
namespace {

using test::onStrand;

// Exercises the manager object from both sides: through its typed methods and, as a host would, by
// class name and selector through the object runtime. Registrations travel to the engine on their
// own time, so most tests poll with eventually until a field is set and then call it on the
// engine's strand. State queries are made from the test thread, from inside the engine and from
// the main thread, because each could block in its own way.
class ManagerObjectTest : public test::DesktopTest {
 protected:
  std::shared_ptr<ScreenCaptureManager> manager = ScreenCaptureManager::create();
  std::shared_ptr<engine::CaptureActor> actor() { return manager->captureActor(); }
};

TEST_F(ManagerObjectTest, NewManagerIsIdleWithoutMessage) {
  EXPECT_FALSE(manager->isCapturing());
  EXPECT_EQ(manager->errorMessage(), std::nullopt);
  EXPECT_TRUE(logLines().empty()) << "init logs nothing";
}

TEST_F(ManagerObjectTest, StateQueriesReturnWhatTheEngineHolds) {
  // The fields are set without the manager's knowledge, so a manager that answered from a copy of
  // its own would be caught.
  onStrand(actor(), [](engine::CaptureActor& a) {
    a.isCapturing = true;
    a.errorMessage = "Screen capture permission denied.";
    return 0;
  });
  EXPECT_TRUE(manager->isCapturing());
  EXPECT_EQ(manager->errorMessage(), "Screen capture permission denied.");
}

TEST_F(ManagerObjectTest, StateQueryFromInsideTheEngineReadsDirectly) {
  // A data callback runs inside the engine; waiting for the engine there would never end.
  auto answer = onStrand(actor(), [this](engine::CaptureActor& a) {
    a.isCapturing = true;
    // Both queries run on the engine's own strand; their results are carried out as a pair and
    // checked afterwards.
    return std::pair(manager->isCapturing(), manager->errorMessage());
  });
  EXPECT_TRUE(answer.first);
  EXPECT_EQ(answer.second, std::nullopt);
}

TEST_F(ManagerObjectTest, StateQueryOnTheMainThreadReturnsWhileAnOperationWaits) {
  // Keeps the source change below waiting for its content list, so that an operation is open while
  // the query runs.
  auto gate = desktop->hold(sim::Call::shareableContent);
  auto engine = actor();
  // Shared with the detached task, which may still be running when the test leaves early.
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      tasks::pool(),
      [engine, done]() -> tasks::Task<void> {
        // Only the end of the operation matters here. Catching everything makes sure that the flag
        // is set on failure as well, as the wait at the end depends on it.
        try {
          co_await engine->setCaptureSource("display", "1");
        } catch (...) {
        }
        done->store(true);
      },
      asio::detached);
  ASSERT_TRUE(gate->waitUntilHeld());

  test::Probe<bool> answered;
  auto callback = answered.callback();
  // Runs on the main thread while the operation is still held; a query that queued behind it would
  // leave the probe without a call.
  dispatch::mainQueue().async([this, callback] { callback(manager->isCapturing()); });
  auto call = answered.wait();
  ASSERT_TRUE(call.has_value()) << "the state query hung behind a waiting operation";
  EXPECT_FALSE(std::get<0>(call->arguments));
  EXPECT_TRUE(call->onMainThread);

  gate->open();
  // Lets the detached operation finish before the fixture is torn down.
  EXPECT_TRUE(test::eventually([&] { return done->load(); }));
}

TEST_F(ManagerObjectTest, RegisteringTwiceKeepsOnlyTheSecondBlock) {
  std::atomic<int> first{0}, second{0};
  manager->setVideoBufferCallback([&](const media::SampleBufferRef&) { ++first; });
  // Registrations are not ordered among themselves: wait until the first has landed.
  ASSERT_TRUE(test::eventually(
      [&] { return onStrand(actor(), [](auto& a) { return bool(a.videoBufferCallback); }); }));
  manager->setVideoBufferCallback([&](const media::SampleBufferRef&) { ++second; });
  auto sample = sim::makeFrameSample(4, 4, 0, media::makeTime(1, 30));
  // Keeps sending samples until the second block gets one. The first may receive some of them, as
  // long as the second registration has not landed.
  ASSERT_TRUE(test::eventually([&] {
    onStrand(actor(), [&](auto& a) {
      a.videoBufferCallback(sample);
      return 0;
    });
    return second.load() > 0;
  }));
  // The count so far may be more than zero for that reason, so the test checks that one more
  // sample leaves it unchanged.
  int firstCalls = first.load();
  onStrand(actor(), [&](auto& a) {
    a.videoBufferCallback(sample);
    return 0;
  });
  EXPECT_EQ(first.load(), firstCalls) << "the first block no longer receives samples";
}

TEST_F(ManagerObjectTest, EveryRegistrationReachesItsEngineField) {
  rt::Dictionary received;
  std::atomic<int> audio{0}, webrtcAudio{0};
  manager->setAudioBufferCallback([&](const media::SampleBufferRef&) { ++audio; });
  manager->setWebRTCAudioCallback([&](const media::SampleBufferRef&) { ++webrtcAudio; });
  manager->setWebRTCVideoCallback([&](rt::Dictionary record) { received = std::move(record); });
  // All three fields must be set before they are called below, since calling an empty function
  // would throw.
  ASSERT_TRUE(test::eventually([&] {
    return onStrand(actor(), [](auto& a) {
      return a.audioBufferCallback && a.webrtcAudioCallback && a.webrtcVideoCallback;
    });
  }));
  // The address of the bytes is remembered, so that the test can tell the same buffer from an
  // equal copy.
  auto bytes = std::make_shared<const rt::Bytes>(16, std::uint8_t{7});
  const rt::Bytes* address = bytes.get();
  // onStrand returns after the blocks have run, so the counts can be compared exactly. A null
  // sample is enough, because the audio blocks only count their calls.
  onStrand(actor(), [&](auto& a) {
    a.audioBufferCallback(nullptr);
    a.webrtcAudioCallback(nullptr);
    a.webrtcVideoCallback(rt::Dictionary{{"pixelData", rt::Value(rt::Data(bytes))}});
    return 0;
  });
  EXPECT_EQ(audio.load(), 1);
  EXPECT_EQ(webrtcAudio.load(), 1);
  ASSERT_TRUE(received.count("pixelData"));
  EXPECT_EQ(received.at("pixelData").get<rt::Data>()->get(), address)
      << "the record reaches the host without a copy of its bytes";
}

TEST_F(ManagerObjectTest, EmptyRegistrationLeavesTheCallbackUnset) {
  manager->setVideoBufferCallback(nullptr);
  manager->setWebRTCVideoCallback(nullptr);
  test::drainMainQueue();
  // A new manager has no callbacks either; the point is that an empty registration puts nothing
  // callable into the fields.
  EXPECT_FALSE(onStrand(actor(), [](auto& a) {
    return bool(a.videoBufferCallback) || bool(a.webrtcVideoCallback);
  }));
}

TEST_F(ManagerObjectTest, EmptyCompletionsAreNeverCalled) {
  // Requests with an empty completion still run; their answer goes nowhere.
  manager->stopCapture(nullptr);
  manager->setCaptureSource({}, nullptr);
  manager->getAvailableSources(nullptr);
  manager->validateSourceId("1", nullptr);
  manager->debugDisplayInfo(nullptr);
  manager->selectSourceWithPicker(nullptr);
  rt::ObjectRef object = rt::createInstance("CCaptureManager");
  // A string where a block is expected counts as no completion, yet the start itself still runs
  // and logs its failure.
  rt::invoke(*object, "startCaptureWithCompletion:", {rt::Value("not a block")});
  // With nobody to answer to, the log is the only sign that the requests ran, so the test waits
  // for their lines.
  ASSERT_TRUE(test::eventually([&] {
    return logged("stopCapture error: Error Domain=RecordingDomain Code=0 \"Stream not "
                  "initialized\" UserInfo={NSLocalizedDescription=Stream not initialized}") &&
           linesStartingWith("startCapture error: ").size() == 1 &&
           linesStartingWith("=== DISPLAY DIAGNOSTIC INFO ===").size() == 1 &&
           linesStartingWith("📋 Filtered sources: ").size() == 1;
  }));
  // Completions are delivered on the main queue, so emptying it brings out any attempt to call an
  // empty one.
  EXPECT_TRUE(test::drainMainQueue());
}

struct TestQualityCase {
  std::int32_t width, height, fps;
  std::string line;
};

// Lets GoogleTest show a case by its log line instead of as raw bytes.
void PrintTo(const TestQualityCase& c, std::ostream* os) { *os << c.line; }

class TestSetQualityTest : public ManagerObjectTest,
                           public ::testing::WithParamInterface<TestQualityCase> {};

TEST_P(TestSetQualityTest, WritesOneLineAndChangesNothing) {
  const auto& c = GetParam();
  manager->testSetQuality(c.width, c.height, c.fps);
  EXPECT_EQ(logLines(), std::vector<std::string>{c.line});
  auto quality = onStrand(actor(), [](auto& a) {
    return std::tuple(a.requestedWidth, a.requestedHeight, a.requestedFPS);
  });
  // The engine still has its initial 1920x1080 at 30, whatever numbers were passed in.
  EXPECT_EQ(quality, std::tuple(std::int64_t{1920}, std::int64_t{1080}, std::int64_t{30}));
}

// Negative numbers and both ends of the int range are printed as given, without the clamping that
// setCaptureQuality applies to the stored values.
INSTANTIATE_TEST_SUITE_P(
    Lines, TestSetQualityTest,
    ::testing::Values(TestQualityCase{1280, 720, 30, "📐 TEST: testSetQuality called: 1280x720@30"},
                      TestQualityCase{-1, 0, 0, "📐 TEST: testSetQuality called: -1x0@0"},
                      TestQualityCase{-2147483647 - 1, 2147483647, -5,
                                      "📐 TEST: testSetQuality called: "
                                      "-2147483648x2147483647@-5"}));

TEST_F(ManagerObjectTest, TestMethodWritesExactlyOneLine) {
  manager->testMethod();
  EXPECT_EQ(logLines(), std::vector<std::string>{"Test from ScreenCaptureManager"});
}

TEST_F(ManagerObjectTest, HostFindsTheClassByNameAndUsesItDynamically) {
  const rt::ClassDescription* cls = rt::ClassRegistry::shared().find("CCaptureManager");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->baseName, "NSObject");
  EXPECT_EQ(cls->protocols, std::vector<std::string>{"SCContentSharingPickerObserver"});

  rt::ObjectRef object = rt::createInstance("CCaptureManager");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->className(), "CCaptureManager");
  EXPECT_TRUE(rt::respondsToSelector(*object, "isCapturing"));
  EXPECT_TRUE(rt::respondsToSelector(*object, "setWebRTCVideoCallback:"));
  EXPECT_FALSE(rt::respondsToSelector(*object, "noSuchSelector:"));

  EXPECT_EQ(*rt::invoke(*object, "isCapturing").get<bool>(), false);
  EXPECT_TRUE(rt::invoke(*object, "errorMessage").isNil());
  // init returns the object it was called on, not a new one.
  EXPECT_EQ(rt::invoke(*object, "init").object<rt::Object>(), object);

  std::atomic<int> blockCalls{0};
  // Counts a call only if it brings exactly one argument and that argument is a sample buffer, so
  // a wrongly wrapped sample would leave the count at zero.
  rt::invoke(*object, "setVideoBufferCallback:",
             {rt::Value(rt::Block([&](const std::vector<rt::Value>& args) {
               if (args.size() == 1 && args[0].object<media::SampleBuffer>()) ++blockCalls;
             }))});
  // The cast is unchecked; it relies on this class name creating a ScreenCaptureManager.
  auto typed = std::static_pointer_cast<ScreenCaptureManager>(object);
  auto engine = typed->captureActor();
  auto sample = sim::makeFrameSample(2, 2, 0, media::makeTime(0, 1));
  // The registration may not have landed at the first tries, which is why the field is tested
  // before it is called.
  ASSERT_TRUE(test::eventually([&] {
    return onStrand(engine, [&](auto& a) {
      if (a.videoBufferCallback) a.videoBufferCallback(sample);
      return blockCalls.load() > 0;
    });
  }));

  rt::invoke(*object, "testSetQuality:height:fps:",
             {rt::Value(1280), rt::Value(720), rt::Value(30)});
  EXPECT_TRUE(logged("📐 TEST: testSetQuality called: 1280x720@30"));
  EXPECT_THROW(rt::invoke(*object, "noSuchSelector"), rt::Failure);
  // testMethod takes no arguments, so an extra one is refused in the same way as an unknown
  // selector.
  EXPECT_THROW(rt::invoke(*object, "testMethod", {rt::Value(1)}), rt::Failure);
}

}  // namespace
}  // namespace scm::manager
