// Faults of a real X desktop under a running stream: the window closed, moved and resized, the
// monitor removed, the X server killed. A stream either follows or ends with an error through
// its delegate; nothing hangs or crashes.

#include <signal.h>

#include <cstdlib>

#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

// Waiting for a frame first proves that the stream ran, so the error seen later comes from the
// close and not from a failed start.
TEST_F(X11StreamTest, ClosingTheWindowEndsItsStreamWithAnError) {
  const std::uint32_t window =
      client().open({.title = "Closing", .x = 40, .y = 40, .width = 320, .height = 240});
  RunningStream run = start(windowFilter(window), configuration(320, 240));
  ASSERT_TRUE(run.output->waitFrames(1));
  client().close(window);
  auto call = run.delegate->probe.wait();
  // A wait that reaches its bound gives an empty call, so this must be asserted before the
  // arguments are read.
  ASSERT_TRUE(call) << "the stream did not end";
  const rt::ErrorRef& error = std::get<0>(call->arguments);
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("was closed"), std::string::npos)
      << error->description();
  EXPECT_FALSE(run.stream->isRunning());
  // A stop after the fault still completes.
  EXPECT_TRUE(stopStream(*run.stream));
  // The stop reports through its own completion and must not reach the delegate again, so the
  // count stays at the one call made for the closed window.
  EXPECT_EQ(run.delegate->probe.count(), 1u);
}

TEST_F(X11StreamTest, AMovedOrResizedWindowIsFollowed) {
  const std::uint32_t window = client().open(
      {.title = "Wandering", .x = 40, .y = 40, .width = 320, .height = 240, .pattern = 9});
  RunningStream run = start(windowFilter(window), configuration(320, 240));
  std::string first;
  // The comparison leaves out the mark, so frames of different paints can all match. `first` is
  // written only on a mismatch and therefore describes the most recent frame that was refused.
  auto whole = [&](const media::PixelBuffer& frame) {
    return patternMismatches(frame, 0, 0, 320, 240, 9, &first) == 0;
  };
  ASSERT_TRUE(run.output->waitFrameWhere(whole)) << first;

  // Moving changes nothing in the window's own picture.
  client().move(window, 500, 300);
  // Counted after the move, then three further frames are awaited. waitFrameWhere begins with the
  // latest frame it already has, so without this wait it could accept a picture taken before the
  // move.
  const std::size_t beforeMove = run.output->frames();
  client().animate(30);  // new paints make new frames
  ASSERT_TRUE(run.output->waitFrames(beforeMove + 3));
  ASSERT_TRUE(run.output->waitFrameWhere(whole)) << "after the move: " << first;
  client().animate(0);

  // Twice as wide: the picture is scaled to the full width, with bars above and below.
  client().resize(window, 640, 240);
  // A 640x240 window fits a 320x240 frame at half size, as 320x120. That leaves 120 rows, split
  // into bars at rows 0 to 59 and 180 to 239. Pixel (200, 150) lies in the picture between them,
  // and asking that it is not black refuses a frame that is black all over.
  ASSERT_TRUE(run.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    return allPixels(frame, 0, 0, 320, 60, kOpaqueBlack) &&
           allPixels(frame, 0, 180, 320, 60, kOpaqueBlack) &&
           !(pixelAt(frame, 200, 150) == kOpaqueBlack);
  })) << "the resized window did not show letterboxed";
  EXPECT_TRUE(run.stream->isRunning());
  // Following a window is not a fault, so the delegate must have heard nothing through the move
  // and the resize.
  EXPECT_EQ(run.delegate->probe.count(), 0u);
  EXPECT_TRUE(stopStream(*run.stream));
}

TEST_F(X11StreamTest, RemovingTheMonitorEndsItsStreamWithAnError) {
  const MonitorInfo right = monitor("right");
  RunningStream run = start(displayFilter(right.id), configuration(right.width, right.height));
  ASSERT_TRUE(run.output->waitFrames(1));
  // DISPLAY is set for this one command, so xrandr changes the test's private server and not the
  // desktop that the tests are run from.
  const std::string command =
      "DISPLAY=" + server().display() + " xrandr --delmonitor right >/dev/null 2>&1";
  // A missing or failing xrandr gives a nonzero status and stops the test here, instead of showing
  // up later as a stream that did not end.
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto call = run.delegate->probe.wait();
  ASSERT_TRUE(call) << "the stream did not end";
  const rt::ErrorRef& error = std::get<0>(call->arguments);
  ASSERT_TRUE(error);
  EXPECT_NE(error->localizedDescription().find("was removed"), std::string::npos)
      << error->description();
  EXPECT_TRUE(stopStream(*run.stream));
}

TEST_F(X11StreamTest, KillingTheServerEndsEveryStreamWithAnError) {
  const std::uint32_t window =
      client().open({.title = "Doomed", .x = 40, .y = 40, .width = 320, .height = 240});
  client().animate(30);
  const MonitorInfo left = monitor("left");
  // Both streams are made on the fixture's one connection, so a single loss has to reach two
  // delegates, that of a display stream and that of a window stream.
  RunningStream display = start(displayFilter(left.id), configuration(640, 360, 60, true));
  RunningStream windowRun = start(windowFilter(window), configuration(320, 240, 60, true));
  ASSERT_TRUE(display.output->waitFrames(2));
  ASSERT_TRUE(windowRun.output->waitFrames(2));

  server_->killServer();
  for (RunningStream* run : {&display, &windowRun}) {
    auto call = run->delegate->probe.wait();
    ASSERT_TRUE(call) << "a stream did not end when its server was killed";
    const rt::ErrorRef& error = std::get<0>(call->arguments);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kErrorConnectionLost) << error->description();
    // Stops, a new start and a release all come back without the server.
    EXPECT_TRUE(stopStream(*run->stream));
    EXPECT_NE(startStream(*run->stream), nullptr);
  }
  // A stream made after the loss fails to start, clearly.
  auto late = X11Stream::make(connection(), displayFilter(left.id), configuration(64, 64), nullptr,
                              nullptr);
  // This stream has no delegate, so the start's completion is the only way it can report the lost
  // connection.
  auto error = startStream(*late);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kErrorConnectionLost);
}

TEST_F(X11StreamTest, StaleOrBadSourcesFailTheStartClearly) {
  const std::uint32_t window =
      client().open({.title = "Gone soon", .x = 40, .y = 40, .width = 100, .height = 100});
  client().close(window);
  // One refused start: `what` names the case in failure messages, and `message` is a fragment that
  // the error's description must contain. None of the fragments occurs in startStream's own
  // time-out text, so a start that merely hangs does not pass.
  struct Case {
    const char* what;
    sc::ContentFilterRef filter;
    std::shared_ptr<sc::StreamConfiguration> configuration;
    const char* message;
  };
  auto bgra = configuration(64, 64);
  // A configuration of its own, because the cases share `bgra` by pointer and changing the format
  // there would change it for all of them.
  auto planar = configuration(64, 64);
  planar->pixelFormat = media::kPixelFormat420v;
  // Each case spoils one thing and keeps the rest usable: the last two name the existing left
  // monitor, so only the pixel format or the width of 100000 can be the reason for the refusal.
  const Case cases[] = {
      {"closed window", windowFilter(window), bgra, "is not available"},
      {"unknown window", windowFilter(0x7FFFFFF), bgra, "is not available"},
      {"unknown display", displayFilter(12345), bgra, "is not available"},
      {"no filter", nullptr, bgra, "no content filter"},
      {"planar format", displayFilter(monitor("left").id), planar, "BGRA"},
      {"huge frame", displayFilter(monitor("left").id), configuration(100000, 64), "larger"},
  };
  for (const Case& c : cases) {
    auto stream = X11Stream::make(connection(), c.filter, c.configuration, nullptr, nullptr);
    auto error = startStream(*stream);
    ASSERT_TRUE(error) << c.what;
    EXPECT_NE(error->localizedDescription().find(c.message), std::string::npos)
        << c.what << ": " << error->description();
    EXPECT_FALSE(stream->isRunning()) << c.what;
  }
}

}  // namespace
}  // namespace scm::x11::test

namespace scm::x11::test {
namespace {

TEST_F(X11StreamTest, TwoStreamsOfOneWindowLetGoOfItIndependently) {
  const std::uint32_t window = client().open(
      {.title = "Shared", .x = 40, .y = 40, .width = 320, .height = 240, .pattern = 13});
  // The cover is opened later, is larger and has pattern 14. Pixels read from the screen instead
  // of from the window would therefore fail the comparison with pattern 13.
  client().open({.title = "Cover", .x = 0, .y = 0, .width = 640, .height = 480, .pattern = 14});
  RunningStream first = start(windowFilter(window), configuration(320, 240));
  RunningStream second = start(windowFilter(window), configuration(320, 240));
  ASSERT_TRUE(first.output->waitFrames(1));
  // The first stream is stopped and then released while the second still runs, so anything it
  // gives up for the window must not be taken from the other.
  ASSERT_TRUE(stopStream(*first.stream));
  first.stream.reset();
  // The other stream still sees the covered window's own pixels, frame after frame.
  client().animate(30);
  std::string difference;
  std::set<std::uint64_t> paints;  // new paints, so not a picture that stopped updating
  ASSERT_TRUE(second.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    auto mark = harness::pattern::decodeMark(frame.baseAddress(), frame.bytesPerRow(), 320, 240);
    // A paint counts only when its mark can be read and the rest of the picture matches. The set
    // ignores repeats: marks 7, 7, 8 make two entries, and the wait goes on until a third number
    // arrives.
    if (mark && patternMismatches(frame, 0, 0, 320, 240, 13, &difference) == 0)
      paints.insert(mark->frame);
    return paints.size() >= 3;
  })) << difference;
  EXPECT_TRUE(stopStream(*second.stream));
}

}  // namespace
}  // namespace scm::x11::test

namespace scm::x11::test {
namespace {

TEST_F(X11StreamTest, AServerThatStopsAnsweringEndsTheStreamWithinTheReplyLimit) {
  client().open({.title = "Frozen", .x = 40, .y = 40, .width = 320, .height = 240});
  client().animate(30);
  const MonitorInfo left = monitor("left");
  RunningStream run = start(displayFilter(left.id), configuration(320, 180, 30, true));
  ASSERT_TRUE(run.output->waitFrames(2));
  // A stopped process keeps its sockets open, so the connection does not break as it does when the
  // server is killed. Only a limit on the wait for a reply can end the stream.
  ASSERT_EQ(kill(server().serverPid(), SIGSTOP), 0);
  auto call = run.delegate->probe.wait();
  // The server is resumed before anything about the call is asserted. A failed assertion leaves
  // the test at once, and the teardown would then have to deal with a server that is still frozen.
  ASSERT_EQ(kill(server().serverPid(), SIGCONT), 0);
  ASSERT_TRUE(call) << "the stream waited on a server that does not answer";
  const rt::ErrorRef& error = std::get<0>(call->arguments);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kErrorTimedOut) << error->description();
  EXPECT_TRUE(stopStream(*run.stream));
}

}  // namespace
}  // namespace scm::x11::test
