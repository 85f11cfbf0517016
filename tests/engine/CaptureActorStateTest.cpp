// The engine's state, construction and synchronous configuration operations.

#include <gtest/gtest.h>

#include <limits>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "tests/support/Fixture.h"

namespace scm::engine {
namespace {

using test::onStrand;

// Runs a freshly made engine through operations that need no waiting and compares its fields and
// log lines with exact expectations. Engine fields are read and written in lambdas given to
// onStrand, which hands back the lambda's result, so the assertions work on copies. The fixture
// makes a new engine for each test, and the parameterized quality suite inherits it, so no row
// sees values stored by another. The last test needs no engine: it pins how a recording error is
// built and recognised.
class CaptureActorStateTest : public test::DesktopTest {
 protected:
  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

TEST_F(CaptureActorStateTest, NewActorHasTheDefaults) {
  // All values come from one strand call, so they form a single snapshot. Pointers and the
  // optional message are reduced to whether they are set.
  struct State {
    bool capturing, streaming, message, stream, session, filter;
    std::int64_t width, height, fps, captureWidth, captureHeight;
    double scale;
    CaptureMode mode;
    bool timesZero;
  };
  // The braces fill State by position, so their order must follow the declaration above; two
  // swapped bools or integers would still compile.
  State s = onStrand(actor, [](CaptureActor& a) {
    return State{a.isCapturing,
                 a.isStreaming,
                 a.errorMessage.has_value(),
                 a.stream != nullptr,
                 a.captureSession != nullptr,
                 a.contentFilter != nullptr,
                 a.requestedWidth,
                 a.requestedHeight,
                 a.requestedFPS,
                 a.captureWidth,
                 a.captureHeight,
                 a.scaleFactor,
                 a.captureMode,
                 a.firstSampleTime == media::kTimeZero && a.lastVideoTime == media::kTimeZero &&
                     a.lastAudioTime == media::kTimeZero};
  });
  EXPECT_FALSE(s.capturing);
  EXPECT_FALSE(s.streaming);
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.stream);
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.filter);
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);
  EXPECT_EQ(s.fps, 30);
  // The capture size has no usable default, unlike the requested size: it stays 0 here and gets
  // real numbers when a display is resolved as the source.
  EXPECT_EQ(s.captureWidth, 0);
  EXPECT_EQ(s.captureHeight, 0);
  EXPECT_EQ(s.scale, 1.0);
  EXPECT_EQ(s.mode, CaptureMode::audioAndVideo);
  EXPECT_TRUE(s.timesZero);
  EXPECT_EQ(actor->sampleBufferQueue->label(), "ScreenCaptureManager.SampleBufferQueue");
  // The delegate must already lead back to this very engine, since samples given to the delegate
  // reach the engine through that reference.
  EXPECT_EQ(actor->outputDelegate->actor().get(), actor.get());
  EXPECT_TRUE(logLines().empty()) << "construction logs nothing";
}

TEST_F(CaptureActorStateTest, DestructionStopsNothingAndLogsNothing) {
  // A weak pointer watches the engine without owning it, so it expires on reset() just when
  // nothing else, the delegate included, owns the engine.
  std::weak_ptr<CaptureActor> weak = actor;
  // A separate reference lets the delegate outlive the engine, so its back reference can be read
  // after the engine is gone.
  auto delegate = actor->outputDelegate;
  actor.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(delegate->actor(), nullptr) << "the delegate's back reference is weak";
  EXPECT_TRUE(logLines().empty());
}

// One row holds the request and the values expected in the engine afterwards. The request is
// needed again after the call, because the first log line shows it unclamped.
struct QualityCase {
  std::int64_t width, height, fps;
  std::int64_t storedWidth, storedHeight, storedFps;
};

// GoogleTest finds this overload through the namespace of QualityCase and uses it to print the
// parameter of a failing row, such as 5000x3000@120. Without it the struct would be shown as raw
// bytes.
void PrintTo(const QualityCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << "@" << c.fps;
}

class QualityClampTest : public CaptureActorStateTest,
                         public ::testing::WithParamInterface<QualityCase> {};

// The three values are limited separately, so the aspect ratio is not kept: 200x5000 at 61 is
// stored as 320x2160 at 60. The log must hold two whole lines, the request first and the stored
// values second.
TEST_P(QualityClampTest, ClampsEachValueOnItsOwnAndLogsBothLines) {
  const QualityCase c = GetParam();
  auto stored = onStrand(actor, [c](CaptureActor& a) {
    a.setCaptureQuality(c.width, c.height, c.fps);
    return std::tuple(a.requestedWidth, a.requestedHeight, a.requestedFPS);
  });
  EXPECT_EQ(stored, std::tuple(c.storedWidth, c.storedHeight, c.storedFps));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "📐 Setting capture quality: " + std::to_string(c.width) + "x" +
                    std::to_string(c.height) + " @ " + std::to_string(c.fps) + " fps",
                "📐 Validated quality: " + std::to_string(c.storedWidth) + "x" +
                    std::to_string(c.storedHeight) + " @ " + std::to_string(c.storedFps) +
                    " fps"}));
}

// The two extremes show that the limits hold over the whole integer range: kMax as a width is
// stored as 3840 and kMin as a height as 240.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The rows pin width to 320..3840, height to 240..2160 and rate to 5..60, ends included. Values
// inside are kept exactly, so 1279x719 is not rounded to even numbers. Rows that mix a low value
// with a high one would expose limits applied to the wrong value.
INSTANTIATE_TEST_SUITE_P(
    Table, QualityClampTest,
    ::testing::Values(QualityCase{100, 100, 1, 320, 240, 5},
                      QualityCase{5000, 3000, 120, 3840, 2160, 60},
                      QualityCase{0, 0, 0, 320, 240, 5}, QualityCase{-1, -720, -30, 320, 240, 5},
                      QualityCase{1279, 719, 29, 1279, 719, 29},
                      QualityCase{1920, 1080, 30, 1920, 1080, 30},
                      QualityCase{320, 2160, 5, 320, 2160, 5},
                      QualityCase{3840, 240, 60, 3840, 240, 60},
                      QualityCase{kMax, kMin, kMax, 3840, 240, 60},
                      QualityCase{kMin, kMax, kMin, 320, 2160, 5},
                      QualityCase{200, 5000, 61, 320, 2160, 60}));

// Two modes are set in one strand task: the field keeps the second, while the log keeps a line for
// each call in call order.
TEST_F(CaptureActorStateTest, CaptureModeIsStoredAndLoggedByCaseName) {
  auto mode = onStrand(actor, [](CaptureActor& a) {
    a.setCaptureMode(CaptureMode::audioOnly);
    a.setCaptureMode(CaptureMode::videoOnly);
    return a.captureMode;
  });
  EXPECT_EQ(mode, CaptureMode::videoOnly);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"📹 Capture mode set to: audioOnly",
                                                  "📹 Capture mode set to: videoOnly"}));
}

TEST_F(CaptureActorStateTest, RegisteringACallbackTwiceKeepsOnlyTheSecond) {
  int first = 0, second = 0;
  // Capturing the counters by reference relies on onStrand returning after the lambda has
  // finished.
  onStrand(actor, [&](CaptureActor& a) {
    a.setVideoCallback([&](const media::SampleBufferRef&) { ++first; });
    a.setVideoCallback([&](const media::SampleBufferRef&) { ++second; });
    // The stored callback is called directly with a null sample, which both lambdas ignore, so no
    // stream or routing is involved.
    a.videoBufferCallback(nullptr);
    return 0;
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(CaptureActorStateTest, PickerCompletionSlot) {
  int calls = 0;
  auto [same, afterClear] = onStrand(actor, [&](CaptureActor& a) {
    a.setPickerCompletion([&](rt::ErrorRef, std::optional<rt::Dictionary>) { ++calls; });
    // Both copies are taken before either is called. If reading emptied the slot, the second copy
    // would be empty and calls could not reach 2.
    PickerCompletion one = a.getPickerCompletion();
    PickerCompletion two = a.getPickerCompletion();
    one(nullptr, std::nullopt);
    two(nullptr, std::nullopt);
    a.clearPickerCompletion();
    // This is worked out after the clear, so it also shows that copies taken earlier stay callable
    // when the slot is emptied.
    return std::pair(static_cast<bool>(one) && static_cast<bool>(two),
                     static_cast<bool>(a.getPickerCompletion()));
  });
  EXPECT_TRUE(same) << "get leaves the completion stored";
  EXPECT_EQ(calls, 2) << "both reads return the same completion";
  EXPECT_FALSE(afterClear);
}

// The message is the sole input: the domain, code 0 and the single user info entry follow from
// make(), and the description is put together from them.
TEST(RecordingErrorTest, IsMadeFromAMessageOnly) {
  auto error = RecordingError::make("No screen capture permission");
  EXPECT_EQ(error->domain(), "RecordingDomain");
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->userInfo().size(), 1u);
  EXPECT_EQ(error->localizedDescription(), "No screen capture permission");
  EXPECT_EQ(error->description(),
            "Error Domain=RecordingDomain Code=0 \"No screen capture permission\" "
            "UserInfo={NSLocalizedDescription=No screen capture permission}");
  EXPECT_TRUE(RecordingError::is(error));
  // An error made elsewhere with the same domain and code is not accepted, so is() must go by more
  // than those two fields.
  EXPECT_FALSE(RecordingError::is(rt::makeError("RecordingDomain", 0, "look-alike")));
}

}  // namespace
}  // namespace scm::engine
