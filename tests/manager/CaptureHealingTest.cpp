// The host's extensions on the simulated desktop: the stall watchdog (a frozen stream, a stop
// that never answers, restarts that fail, quiet streams that are not stalls), following a
// window to its successor, the statistics and the settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/sim/SimStream.h"
#include "tests/support/Fixture.h"

namespace scm::manager {
namespace {

using engine::CaptureExtensions;
using engine::CaptureNotice;
using engine::CaptureNoticeKind;
using test::eventually;
using test::onStrand;
using test::runTask;

// What the host received: frames with their presentation times, and notices.
struct HostSide {
  // Guards the members below. The callbacks write under it and the tests read under it. It is not
  // recursive, so a test that holds it must not call frames() or noticesHeard(), which lock it
  // themselves.
  std::mutex mutex;
  std::vector<double> frameTimes;
  std::vector<media::SampleBufferRef> kept;  // frames the host holds on to, when it does
  bool keepFrames = false;
  std::vector<CaptureNotice> notices;

  std::size_t frames() {
    std::lock_guard lock(mutex);
    return frameTimes.size();
  }
  std::vector<CaptureNotice> noticesHeard() {
    std::lock_guard lock(mutex);
    return notices;
  }
};

class CaptureHealingTest : public test::DesktopTest {
 protected:
  CaptureHealingTest() { renew(); }

  // A fresh manager (the previous one's capture stopped) wired to a fresh host side. With
  // `blockOnce` set, the host's video callback holds the engine up for a second, once.
  void renew(std::shared_ptr<std::atomic<bool>> blockOnce = nullptr) {
    // On the first call, from the constructor, there is no manager yet. On later calls the old
    // capture has to stop before its manager is replaced, or its stream could still run beside the
    // new one.
    if (manager) test::stopCapturing(manager->captureActor());
    manager = ScreenCaptureManager::create();
    // The callbacks own a share of the host side they were made with. A late frame or notice from
    // the previous manager therefore lands in the old object and cannot spoil the new counts.
    host_ = std::make_shared<HostSide>();
    manager->setVideoBufferCallback([host = host_, blockOnce](const media::SampleBufferRef& s) {
      // The exchange clears the flag as it reads it, so exactly one frame takes the slow branch.
      // The wait comes before the lock, which leaves frames() and noticesHeard() usable while the
      // callback is held up.
      if (blockOnce && blockOnce->exchange(false)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() >= until; }));
      }
      std::lock_guard lock(host->mutex);
      host->frameTimes.push_back(media::seconds(s->presentationTimeStamp()));
      // Holding the reference keeps the sample alive after the callback returns. With enough of
      // them kept, the stream runs out of free buffers.
      if (host->keepFrames) host->kept.push_back(s);
    });
    manager->setCaptureNoticeCallback([host = host_](const CaptureNotice& notice) {
      std::lock_guard lock(host->mutex);
      host->notices.push_back(notice);
    });
  }
  ~CaptureHealingTest() override { test::stopCapturing(manager->captureActor()); }

  // A watchdogSeconds of 0 turns the watchdog off. A null result means the settings were taken. A
  // failed assertion here marks the test as failed but returns only from this helper, not from the
  // test.
  void settings(double watchdogSeconds, bool followWindow = false, double followSeconds = 5) {
    ASSERT_EQ(manager->setCaptureExtensions({watchdogSeconds, followWindow, followSeconds}),
              nullptr);
  }
  sc::ShareableContentRef content() {
    return runTask(sc::fetchAllShareableContent(*desktop->services()->screenCapture));
  }
  // Sets filter, mode and quality on the actor's strand before asking for the start, then blocks
  // until the start callback has run with a null error. Afterwards newestStream() has a stream to
  // return.
  void startWith(sc::ContentFilterRef filter) {
    onStrand(manager->captureActor(), [filter](engine::CaptureActor& a) {
      a.contentFilter = filter;
      a.setCaptureMode(engine::CaptureMode::videoOnly);
      // Small frames: a sanitizer build paints a full-size one slower than a short bound.
      a.setCaptureQuality(320, 180, 30);
    });
    test::Probe<rt::ErrorRef> started;
    manager->startCapture(started.callback());
    auto call = started.wait();
    ASSERT_TRUE(call && !std::get<0>(call->arguments));
  }
  void startOnMainDisplay() {
    startWith(sc::ContentFilter::displayExcludingApplications(content()->displays.at(0), {}, {}));
  }
  // Needs at least one stream, since back() on an empty list is undefined. Tests keep the returned
  // pointer and compare it with a later call to see that a replacement has been opened.
  std::shared_ptr<sim::SimStream> newestStream() { return desktop->streams().back(); }
  // Waits until `more` frames beyond those received so far have arrived.
  bool framesFlow(std::size_t more = 5) {
    // The count is taken at the call, so earlier frames do not help: with 12 received and `more`
    // at 5, it waits for 17. After a restart this shows that frames are arriving again.
    const std::size_t now = host_->frames();
    return eventually([&] { return host_->frames() >= now + more; });
  }
  // Drains the main queue before copying the list, so that a notice still waiting there is
  // counted. Tests that expect no notice, or exactly one, depend on this.
  std::vector<CaptureNotice> notices() {
    test::drainMainQueue();
    return host_->noticesHeard();
  }
  std::size_t linesWith(const std::string& part) {
    std::size_t n = 0;
    // Adds 1 for each line that contains the text, however often it occurs within that line.
    for (const std::string& line : logLines()) n += line.find(part) != std::string::npos;
    return n;
  }

  std::shared_ptr<ScreenCaptureManager> manager;
  std::shared_ptr<HostSide> host_;
};

TEST_F(CaptureHealingTest, AFrozenStreamIsRestartedAndTheHostHearsOfItOnce) {
  settings(0.2);
  startOnMainDisplay();
  ASSERT_TRUE(framesFlow());
  // Holding this pointer keeps the old stream alive after its replacement, so its running state
  // can still be checked at the end.
  auto frozen = newestStream();
  frozen->freeze();
  ASSERT_TRUE(eventually([&] { return newestStream() != frozen; }));
  // Waiting for a longer run of frames gives a needless second restart time to show up as a second
  // notice or log line before the counts are checked.
  ASSERT_TRUE(framesFlow(20));

  auto heard = notices();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, CaptureNoticeKind::restarted);
  // rfind with position 0 matches only at the start of the text. The message goes on with a
  // measured time, which differs from run to run, so just the prefix is compared.
  EXPECT_EQ(heard[0].message.rfind("🔄 Capture watchdog: no frame for ", 0), 0u)
      << heard[0].message;
  EXPECT_EQ(linesWith("the stream was restarted"), 1u);
  EXPECT_TRUE(manager->isCapturing());
  // The frozen stream was stopped, not left behind.
  EXPECT_TRUE(eventually([&] { return !frozen->isRunning(); }));
  EXPECT_EQ(manager->captureStatistics().watchdogRestarts, 1u);
  // The stream times go on: every frame is later than the one before.
  std::lock_guard lock(host_->mutex);
  EXPECT_TRUE(std::is_sorted(host_->frameTimes.begin(), host_->frameTimes.end()));
}

TEST_F(CaptureHealingTest, AStopThatNeverAnswersDoesNotHoldTheRestartUp) {
  settings(0.2);
  startOnMainDisplay();
  ASSERT_TRUE(framesFlow());
  auto frozen = newestStream();
  // The hold must be in place before the freeze. Otherwise the watchdog's stop could go through
  // before it is caught, and the test would no longer show a restart that overtakes an unanswered
  // stop.
  auto stops = desktop->hold(sim::Call::streamStop);
  frozen->freeze();
  ASSERT_TRUE(stops->waitUntilHeld());
  // The frozen stream's stop is still held, and frames flow from its replacement.
  ASSERT_TRUE(framesFlow(20));
  // Exactly one stop is waiting, the frozen stream's. A second would mean that the replacement was
  // being stopped too.
  EXPECT_EQ(stops->heldCount(), 1u);
  EXPECT_EQ(notices().size(), 1u);
  stops->open();
  EXPECT_TRUE(eventually([&] { return !frozen->isRunning(); }));
  EXPECT_TRUE(manager->isCapturing());
}

TEST_F(CaptureHealingTest, RestartsThatAllFailEndTheCaptureAsAFailedStream) {
  settings(0.2);
  startOnMainDisplay();
  ASSERT_TRUE(framesFlow());
  // Set only after the first start has succeeded, so it is the watchdog's restarts that fail, each
  // with this error.
  desktop->failAlways(sim::Call::streamStart,
                      rt::makeError("SCStreamErrorDomain", -3805, "The display went away"));
  newestStream()->freeze();
  ASSERT_TRUE(eventually([&] { return logged("Stream stopped with error: The display went away"); }));
  // The first successful start plus one call for each permitted attempt. This fails both if the
  // watchdog gives up early and if it tries on past its limit.
  EXPECT_EQ(desktop->callCount(sim::Call::streamStart), 1u + engine::kWatchdogRestarts);
  EXPECT_EQ(linesWith("⚠️ Capture watchdog: the restart failed: The display went away"),
            static_cast<std::size_t>(engine::kWatchdogRestarts));
  // The host is told of a restart only when it works. Failed attempts leave a log line each, but
  // no notice and no increase in the restart count.
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(manager->captureStatistics().watchdogRestarts, 0u);
  // As after any failed stream: still capturing, no more samples routed.
  EXPECT_TRUE(manager->isCapturing());
  EXPECT_FALSE(onStrand(manager->captureActor(), [](engine::CaptureActor& a) {
    return a.isStreaming;
  }));
}

TEST_F(CaptureHealingTest, TheSystemAudiosReturnIsANotice) {
  settings(0);
  startOnMainDisplay();
  ASSERT_TRUE(framesFlow());
  // Reports the reconnect straight to the stream's health record, with the watchdog off, so the
  // notice that follows cannot come from a restart. More frames are awaited before counting, to
  // show that it is reported once.
  newestStream()->health().noteAudioReconnect();
  ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
  ASSERT_TRUE(framesFlow());
  auto heard = notices();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, CaptureNoticeKind::reconnectedAudio);
  EXPECT_EQ(manager->captureStatistics().audioReconnects, 1u);
}

// No frames are not a stall when nothing was due, or when the stream was busy dropping frames
// the host holds up.
TEST_F(CaptureHealingTest, QuietStreamsThatAreNotStalledAreLeftAlone) {
  enum class Quiet { nothingDue, hostKeepsEveryBuffer, hostCallbackBlocks };
  for (Quiet quiet : {Quiet::nothingDue, Quiet::hostKeepsEveryBuffer, Quiet::hostCallbackBlocks}) {
    SCOPED_TRACE(static_cast<int>(quiet));
    // A new flag for each round, false at first so that the start and the first frames pass
    // unhindered. It is armed only in the round that tests a blocking callback.
    auto blockHost = std::make_shared<std::atomic<bool>>(false);
    renew(blockHost);
    settings(0.2);
    // Undoes the nothingDue round, which leaves production off on the shared desktop. Without it
    // the next round would get no frames and fail at framesFlow().
    desktop->setStreamsProduce(true);
    startOnMainDisplay();
    ASSERT_TRUE(framesFlow());
    // Taken once the capture is running, so any stream created after this is a restart. The
    // counter covers all rounds, which is why it is compared with this value and not with 1.
    const std::size_t streamsBefore = desktop->streamsCreated();
    switch (quiet) {
      case Quiet::nothingDue:
        desktop->setStreamsProduce(false);
        break;
      case Quiet::hostKeepsEveryBuffer: {
        // The video callback reads keepFrames under the same mutex, possibly while this runs. The
        // braces release the lock before the long wait, during which the callback needs it.
        std::lock_guard lock(host_->mutex);
        host_->keepFrames = true;
        break;
      }
      // The next frame then blocks for one second, five times the 0.2 s bound, and must still not
      // count as a stall.
      case Quiet::hostCallbackBlocks:
        *blockHost = true;
        break;
    }
    // Seven bounds and more of no frames (or frames the host holds up).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() >= until; }));
    EXPECT_EQ(desktop->streamsCreated(), streamsBefore);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(manager->captureStatistics().watchdogRestarts, 0u);
    if (quiet == Quiet::hostKeepsEveryBuffer) {
      auto figures = manager->captureStatistics();
      // Shows that the round really tested what it meant to: frames were produced but dropped
      // because the host held the buffers.
      EXPECT_GT(figures.droppedNoFreeBuffer, 0u);
      std::lock_guard lock(host_->mutex);
      host_->kept.clear();
      host_->keepFrames = false;
    }
  }
}

TEST_F(CaptureHealingTest, FollowsAClosedWindowToTheBestSuccessorOfTheSameApplication) {
  auto editor = std::make_shared<sc::RunningApplication>("org.example.Editor", "Editor", 501);
  auto other = std::make_shared<sc::RunningApplication>("org.example.Other", "Other", 502);
  // Same identifier and name as `editor` but another number, 601 against 501, like a program that
  // was started again. A successor must be found without relying on that number.
  auto editorAgain = std::make_shared<sc::RunningApplication>("org.example.Editor", "Editor", 601);
  // The windows share one frame and the same flags, so only title, role and application can decide
  // between them. A null role becomes an absent one.
  auto window = [](std::uint32_t id, const char* title, const char* role,
                   sc::RunningApplicationRef app) {
    return std::make_shared<sc::Window>(id, sys::Rect{0, 0, 800, 600}, title, std::move(app),
                                        true, false,
                                        role ? std::optional<std::string>(role) : std::nullopt);
  };
  struct Case {
    const char* name;
    std::vector<sc::WindowRef> afterClose;
    std::optional<std::uint32_t> followedTo;  // nothing: the capture ends with the error
  };
  // In the second case 702 matches by role only, and 703 matches title and role but belongs to
  // another program, so 704 must win. It stands last, so taking the first candidate would fail.
  const std::vector<Case> cases = {
      {"the program reopened its window", {window(701, "Notes.txt", "main", editorAgain)}, 701},
      {"title and role beat role alone, another program never wins",
       {window(702, "Scratch", "main", editorAgain), window(703, "Notes.txt", "main", other),
        window(704, "Notes.txt", "main", editorAgain)},
       704},
      {"title alone beats nothing", {window(705, "Notes.txt", nullptr, editorAgain)}, 705},
      {"only another program's window of that title", {window(706, "Notes.txt", "main", other)},
       std::nullopt},
      {"no window at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    // Cleared after renew(), which stops the previous capture. Lines from an earlier case would
    // otherwise satisfy or break the checks on the closing error below.
    log.clear();
    // With the watchdog off, a new stream can only come from following. The half-second limit
    // keeps the cases without a successor short.
    settings(0, true, 0.5);
    auto captured = window(601, "Notes.txt", "main", editor);
    desktop->setWindows({captured});
    startWith(sc::ContentFilter::desktopIndependentWindow(captured));
    ASSERT_TRUE(framesFlow());

    auto ended = newestStream();
    // The list has to change before the stream fails. If window 601 were still listed at that
    // moment, the failure would count as an ordinary one and end the capture at once.
    desktop->setWindows(c.afterClose);
    ended->stopWithError(rt::makeError("SCStreamErrorDomain", -3815, "The window closed"));
    if (c.followedTo) {
      ASSERT_TRUE(eventually([&] { return newestStream() != ended; }));
      ASSERT_TRUE(framesFlow());
      EXPECT_EQ(newestStream()->filter()->windowID(), *c.followedTo);
      auto heard = notices();
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].kind, CaptureNoticeKind::followedWindow);
      EXPECT_EQ(heard[0].message, "🪟 Capture: the window \"Notes.txt\" (window 601) closed; "
                                  "now capturing \"Notes.txt\" (window " +
                                      std::to_string(*c.followedTo) +
                                      ") of the same application");
      EXPECT_EQ(manager->captureStatistics().windowsFollowed, 1u);
      // A window that was followed is not a failed stream: the host gets the notice, and the
      // closing error is not logged as the end of the capture.
      EXPECT_FALSE(logged("Stream stopped with error: The window closed"));
      std::lock_guard lock(host_->mutex);
      EXPECT_TRUE(std::is_sorted(host_->frameTimes.begin(), host_->frameTimes.end()));
    } else {
      ASSERT_TRUE(eventually([&] { return logged("Stream stopped with error: The window closed"); }));
      // Only the ended stream is there, so no replacement was opened, not even for the other
      // program's window with the same title.
      EXPECT_EQ(desktop->streams().size(), 1u);
      EXPECT_TRUE(notices().empty());
    }
  }
}

TEST_F(CaptureHealingTest, AFailedWindowStreamEndsAtOnceWhenTheWindowIsStillThereOrFollowingIsOff) {
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "the window is still listed" : "following is off");
    renew();
    log.clear();
    settings(0, follow, 5);
    // The window list is left as it is, so the captured window is still present when the stream
    // fails. With following on, that alone must rule out a search.
    startWith(sc::ContentFilter::desktopIndependentWindow(content()->windows.at(0)));
    newestStream()->stopWithError(rt::makeError("SCStreamErrorDomain", -3805, "Lost"));
    // Long before the five seconds a search would take.
    ASSERT_TRUE(eventually([&] { return logged("Stream stopped with error: Lost"); },
                           std::chrono::seconds(4)));
  }
}

TEST_F(CaptureHealingTest, StatisticsCountWhatTheHostReceived) {
  settings(0);
  startOnMainDisplay();
  ASSERT_TRUE(framesFlow(30));
  test::Probe<rt::ErrorRef> stopped;
  manager->stopCapture(stopped.callback());
  // The figures are compared only after the stop has answered. While frames still arrived, the
  // statistics and the host's own count could be read at different moments and disagree.
  ASSERT_TRUE(stopped.wait());
  auto figures = manager->captureStatistics();
  EXPECT_FALSE(figures.capturing);
  EXPECT_EQ(figures.framesDelivered, host_->frames());
  // Not an equality, because a frame may have been handed over and not yet delivered when the
  // capture stopped.
  EXPECT_GE(figures.framesHandedOver, figures.framesDelivered);
  // Every produced frame is accounted for once: handed over, or dropped for one of three reasons.
  // A new reason for dropping frames must be added to this sum.
  EXPECT_EQ(figures.framesProduced, figures.framesHandedOver + figures.droppedNoFreeBuffer +
                                        figures.droppedHostTooSlow + figures.droppedPace);
  // Latency is kept for at most 512 frames: 30 delivered frames give 30 samples, and 600 would
  // give 512.
  EXPECT_EQ(figures.latencyFrames, std::min<std::uint64_t>(figures.framesDelivered, 512));
  EXPECT_GE(figures.latencyP50Ms, 0.0);
  EXPECT_LE(figures.latencyP50Ms, figures.latencyP99Ms);
  EXPECT_GT(figures.seconds, 0.0);
  // The figures of a stopped capture stand still.
  EXPECT_EQ(manager->captureStatistics().seconds, figures.seconds);
}

TEST_F(CaptureHealingTest, ASlowHostShowsAsFramesDroppedForIt) {
  settings(0);
  auto slowFrames = std::make_shared<std::atomic<int>>(20);
  manager->setVideoBufferCallback([host = host_, slowFrames](const media::SampleBufferRef&) {
    // fetch_sub returns the value before the subtraction, so frames 1 to 20 see 20 down to 1 and
    // are slow. Frame 21 sees 0, leaves -1 and is quick, which is what the wait below looks for.
    if (slowFrames->fetch_sub(1) > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    std::lock_guard lock(host->mutex);
    // Only the number of entries matters in this test, so a placeholder stands for the time.
    host->frameTimes.push_back(0);
  });
  startOnMainDisplay();
  const bool through = eventually([&] { return slowFrames->load() < 0; });
  // Read before the assertion so that a failure can print them. The frames the host got are 20
  // minus the counter: with 15 left, it got 5.
  auto figures = manager->captureStatistics();
  ASSERT_TRUE(through) << "the host got " << 20 - slowFrames->load() << " frames; capturing "
                       << figures.capturing << ", produced " << figures.framesProduced
                       << ", handed over " << figures.framesHandedOver << ", delivered "
                       << figures.framesDelivered << ", dropped for want of a buffer "
                       << figures.droppedNoFreeBuffer << ", for the host "
                       << figures.droppedHostTooSlow << ", not streaming "
                       << figures.droppedNotStreaming;
  EXPECT_GT(figures.droppedHostTooSlow, 0u);
}

TEST_F(CaptureHealingTest, SettingsAreCheckedAndKept) {
  const CaptureExtensions defaults = manager->captureExtensions();
  EXPECT_EQ(defaults.watchdogSeconds, 2.0);
  EXPECT_FALSE(defaults.followWindow);
  EXPECT_EQ(defaults.followWindowSeconds, 5.0);
  struct Case {
    CaptureExtensions settings;
    const char* error;  // null: taken
  };
  // NaN compares false with every number, so a check that only asks "too small or too large?"
  // would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The accepted rows cover 0 as "off" and the limits 0.1 and 3600 themselves. Each refused row
  // has a single bad value, so its message must name that setting and the value given.
  const std::vector<Case> cases = {
      {{0, true, 0.5}, nullptr},
      {{0.1, false, 3600}, nullptr},
      {{0.05, false, 5}, "Invalid watchdogSeconds: 0.05 (0 turns the watchdog off; else 0.1 to "
                         "3600 seconds)"},
      {{-1, false, 5}, "Invalid watchdogSeconds: -1.0 (0 turns the watchdog off; else 0.1 to "
                       "3600 seconds)"},
      {{nan, false, 5}, "Invalid watchdogSeconds: nan (0 turns the watchdog off; else 0.1 to "
                        "3600 seconds)"},
      {{2, true, 0}, "Invalid followWindowSeconds: 0.0 (more than 0, at most 3600 seconds)"},
      {{2, true, 1e9}, "Invalid followWindowSeconds: 1e+09 (more than 0, at most 3600 "
                       "seconds)"},
  };
  // Holds the last accepted settings. After the second row they stay at 0.1, false and 3600, as
  // the later rows are refused. A refusal must change nothing: {2, true, 0} may not leave its
  // valid watchdog value of 2 behind.
  CaptureExtensions kept = defaults;
  for (const Case& c : cases) {
    rt::ErrorRef error = manager->setCaptureExtensions(c.settings);
    if (c.error) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->localizedDescription(), c.error);
    } else {
      EXPECT_EQ(error, nullptr);
      kept = c.settings;
    }
    const CaptureExtensions now = manager->captureExtensions();
    EXPECT_EQ(now.watchdogSeconds, kept.watchdogSeconds);
    EXPECT_EQ(now.followWindow, kept.followWindow);
    EXPECT_EQ(now.followWindowSeconds, kept.followWindowSeconds);
  }
}

}  // namespace
}  // namespace scm::manager
