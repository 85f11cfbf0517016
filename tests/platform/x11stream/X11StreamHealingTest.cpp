// A capture that heals itself on a real X desktop, through CCaptureManager's extensions: the
// watchdog restarts a stream frozen by a stopped X server, a captured window is followed to
// its successor when its program closes and reopens it, and a still screen never counts as a
// stall.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "tests/platform/x11stream/X11StreamFixture.h"
#include "tests/support/Fixture.h"

namespace scm::x11::test {
namespace {

using namespace std::chrono_literals;
using engine::CaptureNotice;
using engine::CaptureNoticeKind;
using scm::test::eventually;

constexpr int kSide = 320, kHeight = 240;

// Whether a kSide × kHeight frame shows `pattern`'s field, on a grid of its pixels (cheap
// enough for every frame, even under a sanitizer; the fields of two patterns differ all over).
bool showsPattern(const media::PixelBuffer& frame, std::uint32_t pattern) {
  for (int y = 3; y < kHeight; y += 8)
    for (int x = 5; x < kSide; x += 8) {
      if (harness::pattern::inMark(x, y)) continue;
      if (!(pixelAt(frame, x, y) == harness::pattern::fieldPixel(pattern, x, y))) return false;
    }
  return true;
}

// What the host saw: every frame's relative time and, for window captures, whose pattern it
// showed and its paint number; every notice.
class HostView {
 public:
  // Frames of a kSide × kHeight window capture: which of `patterns` the picture shows.
  void watchPatterns(std::vector<std::uint32_t> patterns) {
    std::lock_guard lock(mutex_);
    patterns_ = std::move(patterns);
  }

  void frame(const media::SampleBufferRef& sample) {
    std::uint32_t shown = 0;
    std::optional<std::uint64_t> paint;
    std::vector<std::uint32_t> patterns;
    {
      std::lock_guard lock(mutex_);
      patterns = patterns_;
    }
    if (const media::PixelBufferRef& image = sample->imageBuffer();
        image && image->baseAddress() && image->width() == kSide && image->height() == kHeight) {
      for (std::uint32_t pattern : patterns)
        if (showsPattern(*image, pattern)) shown = pattern;
      if (auto mark = harness::pattern::decodeMark(image->baseAddress(), image->bytesPerRow(),
                                                   kSide, kHeight))
        paint = mark->frame;
    }
    std::lock_guard lock(mutex_);
    ++frames_;
    if (shown) ++byPattern_[shown];
    if (paint) lastPaint_ = *paint;
    changed_.notify_all();
  }
  void time(double relative) {
    std::lock_guard lock(mutex_);
    times_.push_back(relative);
  }
  void notice(const CaptureNotice& notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
    changed_.notify_all();
  }

  // Waits until `total` frames have come in all (the first of a still screen may come before
  // the wait begins, and no second one does).
  bool waitFrames(std::size_t total, std::chrono::milliseconds bound = kBound) {
    return waitFor([&] { return frames_ >= total; }, bound);
  }
  bool waitPattern(std::uint32_t pattern, std::size_t frames = 3) {
    return waitFor([&] { return byPattern_[pattern] >= frames; });
  }
  bool waitNotice(CaptureNoticeKind kind, std::chrono::milliseconds bound = kBound) {
    return waitFor([&] { return countLocked(kind) > 0; }, bound);
  }
  bool waitAnyNotice(std::chrono::milliseconds bound) {
    return waitFor([&] { return !notices_.empty(); }, bound);
  }
  // Waits for a frame of a paint after `paint`.
  bool waitPaintAfter(std::uint64_t paint) {
    return waitFor([&] { return lastPaint_ && *lastPaint_ > paint; });
  }

  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t framesOf(std::uint32_t pattern) const {
    std::lock_guard lock(mutex_);
    auto it = byPattern_.find(pattern);
    return it == byPattern_.end() ? 0 : it->second;
  }
  std::optional<std::uint64_t> lastPaint() const {
    std::lock_guard lock(mutex_);
    return lastPaint_;
  }
  std::size_t notices(CaptureNoticeKind kind) const {
    std::lock_guard lock(mutex_);
    return countLocked(kind);
  }
  std::size_t allNotices() const {
    std::lock_guard lock(mutex_);
    return notices_.size();
  }
  std::vector<double> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  // `condition` runs with mutex_ held.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, condition);
  }
  std::size_t countLocked(CaptureNoticeKind kind) const {
    return std::count_if(notices_.begin(), notices_.end(),
                         [&](const CaptureNotice& n) { return n.kind == kind; });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> patterns_;
  std::size_t frames_ = 0;
  std::map<std::uint32_t, std::size_t> byPattern_;
  std::optional<std::uint64_t> lastPaint_;
  std::vector<double> times_;
  std::vector<CaptureNotice> notices_;
};

// The window the following tests capture first (pattern 21).
harness::WindowSpec notesWindow() {
  return {.title = "Notes",
          .x = 40,
          .y = 40,
          .width = kSide,
          .height = kHeight,
          .pattern = 21,
          .role = "editor"};
}

// Each relative time later than the one before it.
bool increasing(const std::vector<double>& times) {
  return std::adjacent_find(times.begin(), times.end(),
                            [](double a, double b) { return b <= a; }) == times.end();
}

class X11HealingTest : public X11StreamTest {
 protected:
  void TearDown() override {
    if (manager_) {
      scm::test::Probe<rt::ErrorRef> stopped;
      manager_->stopCapture(stopped.callback());
      EXPECT_TRUE(stopped.wait()) << "the capture did not stop";
      manager_->setVideoBufferCallback(nullptr);
      manager_->setCaptureNoticeCallback(nullptr);
      manager_.reset();
    }
    X11StreamTest::TearDown();
  }

  // A manager on the X desktop (no sound server, no toolkit) with these extension settings,
  // its frames and notices going to view_.
  void makeManager(const engine::CaptureExtensions& extensions) {
    manager_ = manager::ScreenCaptureManager::create(openDesktop(server().display(), {}));
    ASSERT_EQ(manager_->setCaptureExtensions(extensions), nullptr);
    manager_->setCaptureQuality(kSide, kHeight, 30);
    manager_->setVideoBufferCallback(
        [view = view_](const media::SampleBufferRef& s) { view->frame(s); });
    manager_->setCaptureNoticeCallback([view = view_](const CaptureNotice& n) { view->notice(n); });
    scm::test::onStrand(manager_->captureActor(), [view = view_](engine::CaptureActor& actor) {
      actor.setDirectVideoCallback(
          [view](const media::PixelBufferRef&, double relative) { view->time(relative); });
    });
  }

  // Sets the source and starts the capture; fails the test when either fails.
  void capture(rt::Dictionary source) {
    scm::test::Probe<rt::ErrorRef> set;
    manager_->setCaptureSource(source, set.callback());
    auto setCall = set.wait();
    ASSERT_TRUE(setCall);
    ASSERT_EQ(std::get<0>(setCall->arguments), nullptr)
        << std::get<0>(setCall->arguments)->description();
    scm::test::Probe<rt::ErrorRef> started;
    manager_->startCapture(started.callback());
    auto startCall = started.wait();
    ASSERT_TRUE(startCall);
    ASSERT_EQ(std::get<0>(startCall->arguments), nullptr)
        << std::get<0>(startCall->arguments)->description();
  }
  void captureWindow(std::uint32_t window) {
    capture({{"type", "window"}, {"id", std::to_string(window)}});
  }

  // The module's lines about its capture, for a failure's message.
  std::string captureLines() const {
    std::string text;
    for (const std::string& line : log_.entries())
      if (line.find("Capture") != std::string::npos || line.find("Stream") != std::string::npos)
        text += line + "\n";
    return text;
  }

  bool watchdogActed() const {
    for (const std::string& line : log_.entries())
      if (line.find("Capture watchdog: no frame for") != std::string::npos) return true;
    return false;
  }

  // Another program whose window takes `wanted`'s title and role (pattern 31, animated).
  std::unique_ptr<harness::TestClient> openImpostor(const harness::WindowSpec& wanted) {
    auto other = std::make_unique<harness::TestClient>(server());
    harness::WindowSpec impostor = wanted;
    impostor.className = "OtherProgram";
    impostor.instanceName = "otherprogram";
    impostor.x = 700;
    impostor.pattern = 31;
    other->open(impostor);
    other->animate(30);
    return other;
  }

  std::size_t streamErrors() const {
    std::size_t count = 0;
    for (const std::string& line : log_.entries())
      if (line.rfind("Stream stopped with error: ", 0) == 0) ++count;
    return count;
  }

  rt::CapturedLog log_;
  std::shared_ptr<HostView> view_ = std::make_shared<HostView>();
  std::shared_ptr<manager::ScreenCaptureManager> manager_;
};

TEST_F(X11HealingTest, AStreamFrozenByAStoppedServerIsRestartedAndFramesComeBack) {
  const std::uint32_t window = client().open(
      {.title = "Frozen", .x = 40, .y = 40, .width = kSide, .height = kHeight, .pattern = 21});
  client().animate(30);
  makeManager({.watchdogSeconds = 0.3});
  view_->watchPatterns({21});
  captureWindow(window);
  ASSERT_TRUE(view_->waitPattern(21));
  const auto before = view_->lastPaint();
  ASSERT_TRUE(before);
  {
    // Stopped for less than a request's reply limit, so the stream itself never gives up: the
    // server goes on as soon as the watchdog acts (its replacement can start only then).
    ASSERT_EQ(::kill(server().serverPid(), SIGSTOP), 0);
    ContinueOnExit resume{server().serverPid()};
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return watchdogActed(); }, kReplyTimeout - 700ms))
        << "the watchdog did not act on the frozen stream:\n"
        << captureLines();
    RecordProperty("stopped_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - stoppedAt)
                                      .count()));
  }
  ASSERT_TRUE(view_->waitNotice(CaptureNoticeKind::restarted))
      << "the watchdog did not restart the frozen stream";
  // Frames of new paints reach the host again.
  ASSERT_TRUE(view_->waitPaintAfter(*before + 10))
      << "no new paints reached the host after the server went on";
  EXPECT_TRUE(manager_->isCapturing());
  EXPECT_EQ(manager_->errorMessage(), std::nullopt);
  EXPECT_EQ(streamErrors(), 0u);
  EXPECT_EQ(view_->notices(CaptureNoticeKind::restarted), 1u) << "one stall, one notice";
  EXPECT_EQ(view_->allNotices(), 1u);
  const engine::CaptureStatistics statistics = manager_->captureStatistics();
  EXPECT_GE(statistics.watchdogRestarts, 1u);
  EXPECT_TRUE(statistics.capturing);
  EXPECT_TRUE(increasing(view_->times()));
}

// The captured window's program ends and starts again, then reopens its window under another
// role, then renames it: each time the capture goes on with the new window, says so once, and
// its times go on increasing.
TEST_F(X11HealingTest, ACapturedWindowIsFollowedWhenItsProgramReopensIt) {
  const harness::WindowSpec first = notesWindow();
  const std::uint32_t window = client().open(first);
  client().animate(30);
  makeManager({.followWindow = true});
  view_->watchPatterns({21, 22, 23, 24});
  captureWindow(window);
  ASSERT_TRUE(view_->waitPattern(21));

  struct Step {
    const char* what;
    bool restartProgram;
    const char* title;
    const char* role;
    std::uint32_t pattern;
  };
  const Step steps[] = {
      {"the program restarts with the same window", true, "Notes", "editor", 22},
      {"the same title under another role", false, "Notes", "viewer", 23},
      {"the same role under another title", false, "Notes (draft)", "viewer", 24},
  };
  std::uint32_t current = window;
  std::size_t followed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.restartProgram) {
      client_.reset();  // its windows go with its connection
      client_ = std::make_unique<harness::TestClient>(server());
    } else {
      client().close(current);
    }
    harness::WindowSpec next = first;
    next.title = step.title;
    next.role = step.role;
    next.pattern = step.pattern;
    current = client().open(next);
    client().animate(30);
    ASSERT_TRUE(view_->waitPattern(step.pattern))
        << "the capture did not follow the window " << current << ":\n"
        << captureLines();
    ASSERT_TRUE(view_->waitNotice(CaptureNoticeKind::followedWindow));
    ++followed;
    EXPECT_EQ(view_->notices(CaptureNoticeKind::followedWindow), followed);
  }
  EXPECT_EQ(view_->allNotices(), followed);
  EXPECT_EQ(streamErrors(), 0u);
  EXPECT_TRUE(manager_->isCapturing());
  EXPECT_EQ(manager_->captureStatistics().windowsFollowed, followed);
  const std::vector<double> times = view_->times();
  EXPECT_TRUE(increasing(times)) << "the stream times went back when the capture followed";
}

// Two windows of the program and one of another program that takes the same title and role:
// the better match is followed, then the other window of the program, never the other program.
TEST_F(X11HealingTest, TheBetterMatchIsFollowedAndAnotherProgramNever) {
  const harness::WindowSpec wanted = notesWindow();
  const std::uint32_t window = client().open(wanted);
  const auto other = openImpostor(wanted);
  // Candidates of the captured window's own program, in the background as it closes: the
  // second (title and role) beats the first (the role alone) though it was listed after it.
  harness::WindowSpec roleOnly = wanted;
  roleOnly.title = "Preferences";
  roleOnly.x = 380;
  roleOnly.pattern = 32;
  client().open(roleOnly);
  harness::WindowSpec both = wanted;
  both.y = 400;
  both.pattern = 33;
  const std::uint32_t best = client().open(both);
  client().animate(30);

  makeManager({.followWindow = true});
  view_->watchPatterns({21, 31, 32, 33});
  captureWindow(window);
  ASSERT_TRUE(view_->waitPattern(21));

  client().close(window);
  ASSERT_TRUE(view_->waitPattern(33)) << "the window with the same title and role was not followed";
  ASSERT_TRUE(view_->waitNotice(CaptureNoticeKind::followedWindow));
  EXPECT_EQ(view_->framesOf(32), 0u);

  // Now the other program's window matches on both, the program's own on its role alone.
  client().close(best);
  ASSERT_TRUE(view_->waitPattern(32)) << "the program's other window was not followed";
  EXPECT_EQ(view_->framesOf(31), 0u) << "another program's window was captured";
  EXPECT_EQ(view_->notices(CaptureNoticeKind::followedWindow), 2u);
  EXPECT_EQ(streamErrors(), 0u);
}

TEST_F(X11HealingTest, WithoutASuccessorInTimeTheCaptureEndsAsWithoutFollowing) {
  const harness::WindowSpec wanted = notesWindow();
  const std::uint32_t window = client().open(wanted);
  // Only another program's window matches.
  const auto other = openImpostor(wanted);
  client().animate(30);
  makeManager({.followWindow = true, .followWindowSeconds = 1.0});
  view_->watchPatterns({21, 31});
  captureWindow(window);
  ASSERT_TRUE(view_->waitPattern(21));

  client().close(window);
  ASSERT_TRUE(eventually([&] { return streamErrors() == 1; }))
      << "the capture did not end when no window followed";
  std::string line;
  for (const std::string& entry : log_.entries())
    if (entry.rfind("Stream stopped with error: ", 0) == 0) line = entry;
  EXPECT_EQ(line, "Stream stopped with error: The captured window " + std::to_string(window) +
                      " was closed");
  EXPECT_EQ(view_->framesOf(31), 0u) << "another program's window was captured";
  EXPECT_EQ(view_->allNotices(), 0u);
  EXPECT_EQ(manager_->captureStatistics().windowsFollowed, 0u);
}

// The one long test: half a minute of a display where nothing moves, at the watchdog's own
// bound. No frame comes and no change is counted, so nothing is ever taken for a stall.
TEST_F(X11HealingTest, AStillScreenNeverTriggersTheWatchdog) {
  client().open({.title = "Still", .x = 40, .y = 40, .width = kSide, .height = kHeight});
  makeManager({});
  ASSERT_EQ(manager_->captureExtensions().watchdogSeconds, 2.0);
  capture({{"type", "display"}, {"id", std::to_string(monitor("left").id)}});
  ASSERT_TRUE(view_->waitFrames(1));
  EXPECT_FALSE(view_->waitAnyNotice(30s)) << "a notice on a still screen";
  const engine::CaptureStatistics statistics = manager_->captureStatistics();
  RecordProperty("frames", std::to_string(view_->frames()));
  RecordProperty("frames_produced", std::to_string(statistics.framesProduced));
  EXPECT_EQ(statistics.watchdogRestarts, 0u);
  EXPECT_TRUE(statistics.capturing);
  EXPECT_GE(statistics.seconds, 30.0);
  EXPECT_TRUE(manager_->isCapturing());
  EXPECT_EQ(streamErrors(), 0u);
  EXPECT_LE(view_->frames(), 3u) << "frames of a screen where nothing changes";
}

}  // namespace
}  // namespace scm::x11::test
