/*
 * Drives the capture actor's source selection against a simulated desktop and checks the filter,
 * the source size, the errors and the exact log lines it leaves. A type and an id go in through
 * setCaptureSource, which takes a snapshot, picks a branch by type and either stores a filter with
 * its size or throws. The tests turn a throw into an error value and read the actor's state back
 * on its strand. Failures of the snapshot are injected into the desktop, and one test holds the
 * snapshot back to look at the actor in the middle of a selection. An injected failure or a hold
 * has to be set up before the call it is meant for.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "tests/support/Fixture.h"

namespace scm::engine {
namespace {

using Kind = sc::ContentFilter::Kind;

// A copy of the actor's selection, taken in one visit so that the filter and the size belong to
// the same moment.
struct Fields {
  sc::ContentFilterRef filter;
  std::int64_t width;
  std::int64_t height;
};

// Gives each test a new actor and the same desktop: three displays, three windows and one
// application that owns all the windows. Tests that need another desktop replace the part
// concerned before they resolve anything.
class SourceResolutionTest : public test::DesktopTest {
 protected:
  SourceResolutionTest() {
    // Has to be set before the windows are made below, because window() passes it on as their
    // owner.
    safari = std::make_shared<sc::RunningApplication>("com.apple.Safari", "Safari");
    // Display 1 comes first and is the one the fallbacks choose. Display 15 is there for the id
    // "1:05", which turns into "15" once ":0" is removed.
    desktop->setDisplays({display(1, 1920, 1080), display(2, 2560, 1440), display(15, 800, 600)});
    // Window 5 has fractions that must be cut off, window 6 is just under the minimum width of 10,
    // and window 7 lies exactly on the limit and is accepted.
    desktop->setWindows({window(5, 640.7, 480.2), window(6, 9.9, 500), window(7, 10, 10)});
    desktop->setApplications({safari});
    actor = CaptureActor::create();
  }

  static sc::DisplayRef display(std::uint32_t id, std::int64_t w, std::int64_t h) {
    return std::make_shared<sc::Display>(id, w, h, sys::Rect{0, 0, double(w), double(h)});
  }
  sc::WindowRef window(std::uint32_t id, double w, double h) {
    return std::make_shared<sc::Window>(id, sys::Rect{0, 0, w, h}, "t", safari);
  }

  // The resolution's failure, or null on success.
  rt::ErrorRef resolve(const std::string& type, const std::string& id) {
    // Waits for the selection to finish, so the actor's state and the log are complete when this
    // returns. Whatever was thrown comes back as a value, which lets a table of cases hold
    // successes and failures alike.
    try {
      test::runTask(actor->setCaptureSource(type, id));
      return nullptr;
    } catch (...) {
      return rt::errorFrom(std::current_exception());
    }
  }
  // Reads on the actor's strand, where its members may be touched without racing a running task,
  // and hands copies back to the test thread.
  Fields fields() {
    return test::onStrand(actor, [](CaptureActor& a) {
      return Fields{a.contentFilter, a.captureWidth, a.captureHeight};
    });
  }

  sc::RunningApplicationRef safari;
  std::shared_ptr<CaptureActor> actor;
};

TEST_F(SourceResolutionTest, ResolvesEveryBranchOrFailsWithItsMessage) {
  // The fields after the error have defaults, so a failing row needs only its first three values.
  const struct {
    std::string type;
    std::string id;
    std::string error;  // empty: succeeds
    Kind kind = Kind::display;
    std::uint32_t target = 0;  // display or window id
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool onlyApplications = false;
  } cases[] = {
      {"screen", "screen:2", "", Kind::display, 2, 2560, 1440},
      {"display", "display:2:0", "", Kind::display, 2, 2560, 1440},
      {"display", " 2\n", "", Kind::display, 2, 2560, 1440},
      {"display", "1:05", "", Kind::display, 15, 800, 600},
      {"display", "abc", "", Kind::display, 1, 1920, 1080},
      {"display", "9", "", Kind::display, 1, 1920, 1080},
      {"display", "4294967296", "", Kind::display, 1, 1920, 1080},
      {"display", "", "", Kind::display, 1, 1920, 1080},
      {"window", "5", "", Kind::window, 5, 640, 480},
      {"window", " 7\t", "", Kind::window, 7, 10, 10},
      {"window", "window:5", "Invalid window ID"},
      {"window", std::string("5\0", 2), "Invalid window ID"},
      {"window", "99", "Window not found"},
      {"window", "6", "Window too small for capture"},
      {"application", "com.apple.Safari", "", Kind::display, 1, 1920, 1080, true},
      {"application", "COM.APPLE.SAFARI", "Application not found"},
      {"application", "com.apple.Safari ", "Application not found"},
      {"application", "\xFF\xFE", "Application not found"},
      {"Display", "2", "", Kind::display, 1, 1920, 1080},
      {"", "", "", Kind::display, 1, 1920, 1080},
      {std::string(10000, 'x'), "\x01\x02", "", Kind::display, 1, 1920, 1080},
  };
  // Displays are forgiving: an id that is malformed, unknown or too large, such as 4294967296,
  // falls back to display 1. Windows and applications fail instead. Type names are case-sensitive,
  // so "Display" with id "2" is an unknown type and gives display 1, not 2. Spaces around a window
  // id are trimmed, but a bundle identifier must match exactly, and a trailing space makes it
  // unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE("type '" + c.type.substr(0, 20) + "' id '" + c.id + "'");
    // Every case starts from an earlier success, which a failure must wipe out.
    ASSERT_EQ(resolve("display", "2"), nullptr);
    rt::ErrorRef error = resolve(c.type, c.id);
    Fields after = fields();
    // A failed selection leaves nothing of display 2 behind: neither its filter nor its 2560x1440
    // size.
    if (!c.error.empty()) {
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(RecordingError::is(error));
      EXPECT_EQ(error->localizedDescription(), c.error);
      EXPECT_EQ(after.filter, nullptr);
      EXPECT_EQ(after.width, 0);
      EXPECT_EQ(after.height, 0);
      // The checks below read through the filter, which is null after a failure.
      continue;
    }
    ASSERT_EQ(error, nullptr) << error->description();
    ASSERT_NE(after.filter, nullptr);
    EXPECT_EQ(after.filter->kind(), c.kind);
    // The kind decides which id is meaningful; the kind itself was checked just before.
    EXPECT_EQ(c.kind == Kind::window ? after.filter->windowID() : after.filter->displayID(),
              c.target);
    // An application is captured through display 1, so kind and id look like a plain display. Only
    // this flag and the application list tell the two apart.
    EXPECT_EQ(after.filter->includesOnlyApplications(), c.onlyApplications);
    if (c.onlyApplications) {
      EXPECT_EQ(after.filter->applications().count("com.apple.Safari"), 1u);
    }
    EXPECT_EQ(after.width, c.width);
    EXPECT_EQ(after.height, c.height);
  }
}

// With no display to fall back on, each route ends in its own message, which shows the branch
// taken: "2" parses and finds no display, while "abc" already fails as a number. The windows and
// the application are still there, so the application is found and only its display is lacking.
TEST_F(SourceResolutionTest, WithoutDisplaysTheFallbacksFail) {
  desktop->setDisplays({});
  const struct {
    std::string type, id, error;
  } cases[] = {
      {"display", "2", "No displays available"},
      {"display", "abc", "Invalid display ID and no fallback available"},
      {"application", "com.apple.Safari", "No display available for application capture"},
      {"other", "2", "Unsupported source type and no fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    rt::ErrorRef error = resolve(c.type, c.id);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), c.error);
  }
  // Having no main display is an answer, not an error: the call returns null and does not throw.
  EXPECT_EQ(test::runTask(actor->getMainDisplay()), nullptr);
}

// An id that is not a number takes a shorter way out: it sets up the main display and returns
// before the common closing lines. The log names the fallback display here, which it does not do
// for an unknown number.
TEST_F(SourceResolutionTest, AnUnparseableDisplayAnswersAtOnceWithoutTheSuccessLines) {
  ASSERT_EQ(resolve("display", "abc"), nullptr);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "🔍 setCaptureSource called with type: display, id: abc",
                            "✅ Got shareable content with 3 displays and 3 windows",
                            "🔍 Cleaned display ID: 'abc'",
                            "❌ Cannot parse display ID as UInt32: 'abc'",
                            "⚠️ Using main display as fallback: 1",
                            "✅ Main display configured: source size 1920x1080",
                            "📐 Requested quality: 1920x1080 @ 30 fps",
                        }));
}

// The id parses but matches no display, so the selection falls back and then runs on to the common
// end. Source and output are both 1920x1080 here, one from display 1 and the other from the
// requested quality.
TEST_F(SourceResolutionTest, AnUnknownDisplayFallsBackAndWritesTheSuccessLines) {
  ASSERT_EQ(resolve("display", "9"), nullptr);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "🔍 setCaptureSource called with type: display, id: 9",
                            "✅ Got shareable content with 3 displays and 3 windows",
                            "🔍 Cleaned display ID: '9'",
                            "⚠️ Using main display as fallback",
                            "✅ setCaptureSource completed successfully",
                            "📐 Will capture from 1920x1080 source",
                            "📐 Will output at 1920x1080 @ 30 fps",
                        }));
}

TEST_F(SourceResolutionTest, BranchLinesNameWhatWasFound) {
  const struct {
    std::string type, id;
    // The lines show which form of the id is reported. A window id that can't be parsed is printed
    // trimmed, " x " as 'x', and one that parses is printed as the number, "+99" as 99. The size
    // of a window that is too small is printed before its fractions are cut, as 9.9x500.0.
    std::vector<std::string> lines;  // after the two opening lines
  } cases[] = {
      {"display",
       "2",
       {"🔍 Cleaned display ID: '2'", "✅ Found display: 2, source size: 2560x1440",
        "📐 Source dimensions: 2560x1440", "📐 Requested quality: 1920x1080 @ 30 fps",
        "✅ setCaptureSource completed successfully", "📐 Will capture from 2560x1440 source",
        "📐 Will output at 1920x1080 @ 30 fps"}},
      {"window",
       "5",
       {"✅ Found window: source size 640x480", "📐 Requested quality: 1920x1080 @ 30 fps",
        "✅ setCaptureSource completed successfully", "📐 Will capture from 640x480 source",
        "📐 Will output at 1920x1080 @ 30 fps"}},
      {"window",
       "6",
       {"⚠️ Window too small: 9.9x500.0",
        "❌ setCaptureSource error: Error Domain=RecordingDomain Code=0 \"Window too small for "
        "capture\" UserInfo={NSLocalizedDescription=Window too small for capture}"}},
      {"window",
       " x ",
       {"❌ Invalid window ID: 'x'",
        "❌ setCaptureSource error: Error Domain=RecordingDomain Code=0 \"Invalid window ID\" "
        "UserInfo={NSLocalizedDescription=Invalid window ID}"}},
      {"window",
       "+99",
       {"❌ Window not found with ID: 99",
        "❌ setCaptureSource error: Error Domain=RecordingDomain Code=0 \"Window not found\" "
        "UserInfo={NSLocalizedDescription=Window not found}"}},
      {"application",
       "com.apple.Safari",
       {"✅ Found application: Safari", "📐 Source size: 1920x1080",
        "📐 Requested quality: 1920x1080 @ 30 fps", "✅ setCaptureSource completed successfully",
        "📐 Will capture from 1920x1080 source", "📐 Will output at 1920x1080 @ 30 fps"}},
      {"application",
       "x",
       {"❌ Application not found with bundle ID: x",
        "❌ setCaptureSource error: Error Domain=RecordingDomain Code=0 \"Application not found\" "
        "UserInfo={NSLocalizedDescription=Application not found}"}},
      {"Window",
       "5",
       {"❌ Unsupported source type: Window",
        "⚠️ Using main display as fallback for unknown type",
        "✅ setCaptureSource completed successfully", "📐 Will capture from 1920x1080 source",
        "📐 Will output at 1920x1080 @ 30 fps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    // The log collects over the whole test, so without this the lines of earlier cases would be
    // compared as well.
    log.clear();
    // The outcome is not checked here because the expected lines already include the error's text.
    resolve(c.type, c.id);
    std::vector<std::string> expected = {
        "🔍 setCaptureSource called with type: " + c.type + ", id: " + c.id,
        "✅ Got shareable content with 3 displays and 3 windows"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(logLines(), expected);
  }
}

// An error from the platform reaches the caller as it is, not replaced by a RecordingError, so its
// domain and code survive. The earlier success is wiped out just as by a failure of the selection
// itself.
TEST_F(SourceResolutionTest, AFailedSnapshotPassesThePlatformErrorOn) {
  ASSERT_EQ(resolve("display", "2"), nullptr);
  auto platformError = rt::makeError("SCStreamErrorDomain", -3801, "No permission");
  desktop->failNext(sim::Call::shareableContent, platformError);
  // Drops the lines of the successful selection above, which would otherwise precede the expected
  // ones.
  log.clear();
  rt::ErrorRef error = resolve("display", "2");
  EXPECT_EQ(error, platformError);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "🔍 setCaptureSource called with type: display, id: 2",
                            "❌ setCaptureSource error: " + platformError->description()}));
  Fields after = fields();
  EXPECT_EQ(after.filter, nullptr);
  EXPECT_EQ(after.width, 0);

  // The injected failure is used up by one call, so it has to be set again for getMainDisplay.
  desktop->failNext(sim::Call::shareableContent, platformError);
  try {
    test::runTask(actor->getMainDisplay());
    ADD_FAILURE() << "getMainDisplay succeeded";
  } catch (...) {
    EXPECT_EQ(rt::errorFrom(std::current_exception()), platformError);
  }
  // With the failure used up, the same call works again; nothing of the error stays in the actor.
  EXPECT_EQ(test::runTask(actor->getMainDisplay())->displayID, 1u);
}

TEST_F(SourceResolutionTest, TheFilterIsGoneWhileTheSnapshotIsAwaitedAndQualityIsReadTwice) {
  // Window 5 is chosen first because its width of 640 differs from that of display 2, so the old
  // size can be recognised while the new selection is waiting.
  ASSERT_EQ(resolve("window", "5"), nullptr);
  // Must be in place before the selection starts, or the snapshot could be over before the test
  // looks.
  auto gate = desktop->hold(sim::Call::shareableContent);
  // Started without waiting for it. The helper resolve() would block until the selection ends,
  // which can't happen before the gate is opened further down.
  auto pending =
      asio::co_spawn(tasks::pool(), actor->setCaptureSource("display", "2"), asio::use_future);
  ASSERT_TRUE(gate->waitUntilHeld());
  // The engine is free meanwhile: the old filter is already cleared, the old size still
  // stands, and a quality change gets through.
  Fields during = fields();
  EXPECT_EQ(during.filter, nullptr);
  EXPECT_EQ(during.width, 640);
  test::onStrand(actor, [](CaptureActor& a) {
    a.setCaptureQuality(1280, 720, 24);
    return 0;
  });
  gate->open();
  // A bounded wait turns a selection that hangs into a failed test. It has to come before get(),
  // which would wait without limit, and which also rethrows an error from the selection.
  ASSERT_EQ(pending.wait_for(test::kBound), std::future_status::ready);
  pending.get();
  // The two lines differ although the quality changed before the snapshot arrived: the requested
  // quality was read before the wait, the output quality after it. So a change made during the
  // wait does reach the output.
  EXPECT_TRUE(logged("📐 Requested quality: 1920x1080 @ 30 fps"));
  EXPECT_TRUE(logged("📐 Will output at 1280x720 @ 24 fps"));
  EXPECT_EQ(fields().filter->displayID(), 2u);
}

// Three displays and one application make four sources. Safari is represented by window 5, the
// only one of its windows that reaches 100 in both directions.
TEST_F(SourceResolutionTest, TheCatalogueComesFromAFreshSnapshot) {
  auto sources = test::runTask(actor->getAvailableSources());
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(*sources[3].at("name").string(), "Safari");
  EXPECT_EQ(*sources[3].at("id").string(), "5");
  auto platformError = rt::makeError("SCStreamErrorDomain", -3801, "No permission");
  // Set after a catalogue was already built. The failure still shows, so the second call asks the
  // desktop again and does not reuse the first snapshot.
  desktop->failNext(sim::Call::shareableContent, platformError);
  try {
    test::runTask(actor->getAvailableSources());
    ADD_FAILURE() << "getAvailableSources succeeded";
  } catch (...) {
    EXPECT_EQ(rt::errorFrom(std::current_exception()), platformError);
  }
}

}  // namespace
}  // namespace scm::engine
