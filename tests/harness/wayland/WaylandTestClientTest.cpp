// Our Wayland test client in a real headless GNOME session: its windows show the known
// pattern byte for byte, through the portal and PipeWire, with the frame numbers and times of
// its paint log; resizing, titles and the animation take effect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "programs/harness/GnomeSession.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/PipeWireFrames.h"
#include "programs/harness/PortalScreenCast.h"
#include "programs/harness/SessionBus.h"
#include "programs/harness/WaylandTestClient.h"

namespace scm::harness {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAppId = "org.scm.WaylandTestClient";

// Where a window painting `pattern` sits in `screen` (its mark intact), or nothing.
std::optional<std::pair<int, int>> findWindow(const Picture& screen, std::uint32_t pattern) {
  const Bgra below = pattern::fieldPixel(pattern, 0, pattern::kMarkHeight);
  const Bgra beside = pattern::fieldPixel(pattern, pattern::kMarkWidth, 0);
  for (int y = 0; y + pattern::kMarkHeight < screen.height; ++y)
    for (int x = 0; x + pattern::kMarkWidth < screen.width; ++x) {
      if (screen.at(x, y + pattern::kMarkHeight) != below ||
          screen.at(x + pattern::kMarkWidth, y) != beside)
        continue;
      const std::uint8_t* at =
          screen.bgra.data() + (static_cast<std::size_t>(y) * screen.width + x) * 4;
      if (pattern::decodeMark(at, static_cast<std::size_t>(screen.width) * 4, screen.width - x,
                              screen.height - y))
        return std::pair{x, y};
    }
  return std::nullopt;
}

// How many pixels of the width × height window at (x, y) of `screen` differ from the pattern
// (its mark aside); -1 when the window does not fit.
long mismatches(const Picture& screen, int x, int y, std::uint32_t pattern, int width, int height) {
  if (x < 0 || y < 0 || x + width > screen.width || y + height > screen.height) return -1;
  long wrong = 0;
  for (int wy = 0; wy < height; ++wy)
    for (int wx = 0; wx < width; ++wx) {
      if (pattern::inMark(wx, wy)) continue;
      Bgra seen = screen.at(x + wx, y + wy), painted = pattern::fieldPixel(pattern, wx, wy);
      seen.a = painted.a;  // BGRx: the fourth byte is undefined
      wrong += seen != painted;
    }
  return wrong;
}

std::optional<PaintMark> markOf(const Picture& p, int x = 0, int y = 0) {
  const std::uint8_t* at = p.bgra.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
  return pattern::decodeMark(at, static_cast<std::size_t>(p.width) * 4, p.width - x, p.height - y);
}

// Its size and paint mark, for a failure's message.
std::string describe(const Picture& p) {
  std::string text = std::to_string(p.width) + "x" + std::to_string(p.height);
  if (auto m = markOf(p)) return text + " showing frame " + std::to_string(m->frame);
  return text + " without a paint mark at its corner";
}

// A portal stream of the session (a seeded token, no dialog) received with PipeWire.
struct Capture {
  Capture(const GnomeSession& session, std::uint32_t types, const std::string& token)
      : bus(session.busAddress()), cast(bus) {
    cast.selectSources({.types = types, .cursorMode = 1, .persistMode = 2, .restoreToken = token});
    started = cast.start(10s);
    if (started.response != 0) throw std::runtime_error("the seeded token did not start a stream");
    frames = std::make_unique<PipeWireFrames>(cast.openPipeWireRemote(), "", started.node);
  }
  // The first frame for which `good` holds, within a bound that only a hang reaches.
  // `again`, when given, is called every 2 s while none has: on a loaded machine the compositor
  // drops a paint that finds every buffer of the stream still queued to us, or sends one before
  // our end of the link is ready, and a still window paints nothing more by itself.
  Picture waitFor(const std::function<bool(const Picture&)>& good,
                  const std::function<void()>& again = {}) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 20s;
    auto nextTry = start + 2s;
    std::optional<Picture> p = frames->latest();
    while (!p || !good(*p)) {
      const auto now = std::chrono::steady_clock::now();
      if (again && now > nextTry) {
        again();
        nextTry = now + 2s;
      }
      if (now > deadline)
        throw std::runtime_error(p ? "no frame showed what was expected; the last was " +
                                         describe(*p)
                                   : "no frame came: " + frames->error());
      if (auto next = frames->nextFrame(1s)) p = std::move(next);
    }
    return *p;
  }
  SessionBus bus;
  PortalScreenCast cast;
  PortalStart started;
  std::unique_ptr<PipeWireFrames> frames;
};

TEST(WaylandTestClient, WindowShowsThePatternOnTheMonitor) {
  GnomeSession session;  // mutter
  WaylandTestClient client(session);
  const int width = 400, height = 300;
  const std::uint32_t window = client.open({"monitor check", kAppId, width, height, 3});
  session.seedMonitorToken("00000000-0000-4000-8000-0000000000a1");
  Capture capture(session, 1, "00000000-0000-4000-8000-0000000000a1");
  Picture screen = capture.waitFor([](const Picture& p) { return findWindow(p, 3).has_value(); },
                                   [&] { client.paintFrame(window, 0); });
  auto [x, y] = *findWindow(screen, 3);
  // New windows are centred on the monitor.
  EXPECT_EQ(x, (screen.width - width) / 2);
  EXPECT_EQ(y, (screen.height - height) / 2);
  EXPECT_EQ(mismatches(screen, x, y, 3, width, height), 0);
  EXPECT_EQ(markOf(screen, x, y)->frame, 0u);
}

class WindowStream : public testing::Test {
 protected:
  static GnomeSessionOptions shell() {
    GnomeSessionOptions o;
    o.compositor = GnomeSessionOptions::Compositor::gnomeShell;
    o.apps = {{kAppId, WaylandTestClient::program(), "scm test client"}};
    return o;
  }
  GnomeSession session{shell()};
  WaylandTestClient client{session};
};

TEST_F(WindowStream, WindowIsTheWholeCropByteForByteAndFollowsResizes) {
  const std::uint32_t window = client.open({"window check", kAppId, 360, 240, 5});
  session.seedWindowToken("00000000-0000-4000-8000-0000000000a2", kAppId, "window check");
  Capture capture(session, 2, "00000000-0000-4000-8000-0000000000a2");
  EXPECT_EQ(capture.started.sourceType, 2u);
  Picture first =
      capture.waitFor([](const Picture& p) { return p.width == 360 && p.height == 240; },
                      [&] { client.paintFrame(window, 0); });
  EXPECT_EQ(mismatches(first, 0, 0, 5, 360, 240), 0);
  ASSERT_TRUE(markOf(first));
  client.resize(window, 500, 200);
  Picture resized =
      capture.waitFor([](const Picture& p) { return p.width == 500 && p.height == 200; });
  EXPECT_EQ(mismatches(resized, 0, 0, 5, 500, 200), 0);
}

TEST_F(WindowStream, AnimationFramesArriveWithTheirNumbersAndPaintLogTimes) {
  client.open({"animated", kAppId, 320, 200, 2});
  session.seedWindowToken("00000000-0000-4000-8000-0000000000a3", kAppId, "animated");
  Capture capture(session, 2, "00000000-0000-4000-8000-0000000000a3");
  client.animate(30);
  ASSERT_TRUE(client.waitForFrame(20));
  Picture late = capture.waitFor([](const Picture& p) {
    auto m = markOf(p);
    return m && m->frame >= 10;
  });
  const PaintMark mark = *markOf(late);
  client.pause();
  const auto log = client.paintLog();
  ASSERT_FALSE(log.empty());
  // The captured frame is one the log holds, painted before its commit, which came before the
  // capture received it. (The presentation time is the monitor's refresh the frame went out
  // with, which may be after a screencast has it.)
  const PaintLogEntry* entry = nullptr;
  for (const auto& e : log)
    if (e.frame == mark.frame) entry = &e;
  ASSERT_NE(entry, nullptr);
  EXPECT_LE(mark.paintTimeNs, entry->commitNs);
  const std::int64_t received =
      std::chrono::duration_cast<std::chrono::nanoseconds>(late.received.time_since_epoch())
          .count();
  EXPECT_LT(entry->commitNs, received);
  if (entry->presentedNs > 0) {
    EXPECT_GE(entry->presentedNs, entry->commitNs);
  }
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_GT(log[i].frame, log[i - 1].frame);
    EXPECT_GE(log[i].commitNs, log[i - 1].commitNs);
  }
  // Paused: a given frame is painted on request.
  client.paintFrame(1, 1000);
  Picture asked = capture.waitFor(
      [](const Picture& p) {
        auto m = markOf(p);
        return m && m->frame == 1000;
      },
      [&] { client.paintFrame(1, 1000); });
  EXPECT_EQ(mismatches(asked, 0, 0, 2, 320, 200), 0);
}

TEST_F(WindowStream, TitleChangeAndCloseAreSeenByTheShell) {
  const std::uint32_t window = client.open({"before", kAppId, 200, 150, 4});
  client.setTitle(window, "after");
  // The token names the new title: the shell knows it.
  session.seedWindowToken("00000000-0000-4000-8000-0000000000a4", kAppId, "after");
  Capture capture(session, 2, "00000000-0000-4000-8000-0000000000a4");
  capture.waitFor([](const Picture& p) { return p.width == 200 && p.height == 150; },
                  [&] { client.paintFrame(window, 0); });
  client.close(window);
  EXPECT_THROW(client.resize(window, 10, 10), std::runtime_error);
}

TEST(WaylandTestClientFaults, BadRequestsGetClearErrors) {
  GnomeSession session;
  WaylandTestClient client(session);
  try {
    client.resize(42, 10, 10);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no window 42"), std::string::npos) << e.what();
  }
  EXPECT_THROW(client.open({"too big", kAppId, 0, 10, 1}), std::runtime_error);
}

TEST(WaylandTestClientFaults, CompositorKilledFailsTheNextRequestClearly) {
  GnomeSession session;
  WaylandTestClient client(session);
  client.open({"doomed", kAppId, 100, 100, 1});
  session.kill(GnomeSession::Component::compositor);
  try {
    client.open({"after", kAppId, 100, 100, 1});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Wayland test client"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace scm::harness
