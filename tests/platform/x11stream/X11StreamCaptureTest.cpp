// What display, window and application streams deliver from a real X server: the known
// patterns of our test client's windows, byte for byte at 1:1 and within a tolerance when
// scaled, opaque, with black bars, the cursor, at the configured pace.

#include <xcb/xfixes.h>

#include <cstdlib>

#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

// Rows are found by bytesPerRow, not by width, since a row may be padded. Alpha is the fourth byte
// of a BGRA pixel: with 256 bytes per row, pixel (2, 1) has it at 256 + 8 + 3 = 267.
bool opaque(const media::PixelBuffer& frame) {
  for (std::size_t y = 0; y < frame.height(); ++y)
    for (std::size_t x = 0; x < frame.width(); ++x)
      if (frame.baseAddress()[y * frame.bytesPerRow() + x * 4 + 3] != 0xFF) return false;
  return true;
}

// The window's field colour, allowing for its texture and for the scaler's blending.
bool nearColour(Bgra got, Bgra want, int tolerance = 24) {
  // Each colour channel may be off by the tolerance either way: for a wanted 100, 76 to 124 pass
  // and 125 fails. Alpha gets no such room and must be exactly 0xFF.
  return std::abs(got.b - want.b) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.r - want.r) <= tolerance && got.a == 0xFF;
}

class X11DisplayCaptureTest : public X11StreamTest,
                              public ::testing::WithParamInterface<const char*> {};

// Runs once for each named monitor, so the offset of a monitor within the screen is tested too.
// The window is placed relative to the monitor and must turn up in the frame at its screen
// position less the monitor's origin.
TEST_P(X11DisplayCaptureTest, IsTheMonitorsPartOfTheScreenByteForByte) {
  const MonitorInfo shown = monitor(GetParam());
  const std::uint32_t window = client().open({.title = "Shown",
                                              .x = shown.x + 100,
                                              .y = shown.y + 80,
                                              .width = 320,
                                              .height = 240,
                                              .pattern = 7});
  const harness::WindowGeometry area = client().geometry(window);
  // Taken before the stream starts, as the lower bound for the frame's time stamp.
  const auto before = std::chrono::steady_clock::now();
  RunningStream run = start(displayFilter(shown.id), configuration(shown.width, shown.height));

  std::string first;
  // Early frames may come before the window is painted, so the test waits for a frame with no
  // mismatch instead of judging the first one. The last difference is kept in `first` for the
  // failure message.
  auto sample = run.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    return patternMismatches(frame, area.x - shown.x, area.y - shown.y, area.width, area.height, 7,
                             &first) == 0;
  });
  ASSERT_TRUE(sample) << "no frame showed the window's pattern; last difference: " << first;
  const media::PixelBuffer& frame = *sample->imageBuffer();
  EXPECT_EQ(frame.width(), static_cast<std::size_t>(shown.width));
  EXPECT_EQ(frame.height(), static_cast<std::size_t>(shown.height));
  EXPECT_EQ(frame.pixelFormatType(), media::kPixelFormat32BGRA);
  EXPECT_GE(frame.bytesPerRow(), frame.width() * 4);
  EXPECT_TRUE(opaque(frame));
  // Monotonic nanoseconds, taken while the stream ran.
  const media::Time pts = sample->presentationTimeStamp();
  EXPECT_EQ(pts.timescale, 1000000000);
  // The stamp is compared with steady_clock directly, so it has to come from the same clock, with
  // the same starting point, and not merely count in nanoseconds.
  EXPECT_GE(
      pts.value,
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_LE(pts.value, std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
  EXPECT_TRUE(stopStream(*run.stream));
}

INSTANTIATE_TEST_SUITE_P(EachMonitor, X11DisplayCaptureTest, ::testing::Values("left", "right"));

TEST_F(X11StreamTest, WindowCaptureShowsTheWindowsOwnPixelsEvenWhenCovered) {
  const std::uint32_t covered = client().open(
      {.title = "Covered", .x = 200, .y = 150, .width = 320, .height = 240, .pattern = 2});
  const harness::WindowGeometry area = client().geometry(covered);
  // Opened later and larger: it asks for 150 to 630 across and 100 to 460 down, which encloses the
  // first window's 200 to 520 and 150 to 390 on all sides.
  client().open({.title = "On top", .x = 150, .y = 100, .width = 480, .height = 360, .pattern = 3});

  // The display shows the covering window where the covered one is...
  const MonitorInfo left = monitor("left");
  RunningStream display = start(displayFilter(left.id), configuration(left.width, left.height));
  // Proves that the window really is covered; otherwise the window stream below could pass by
  // reading plain screen pixels. The point lies inside both windows, and the window's screen
  // position is used as the frame position, which relies on the left monitor starting at (0, 0).
  ASSERT_TRUE(display.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    return nearColour(pixelAt(frame, area.x + 200, area.y + 150), harness::pattern::baseColour(3));
  })) << "the covering window is not on top";
  EXPECT_TRUE(stopStream(*display.stream));

  // ...while the window stream shows the covered window itself.
  RunningStream run = start(windowFilter(covered), configuration(area.width, area.height));
  std::string first;
  // A window stream's frame has the window's own origin, so the pattern is looked for at (0, 0)
  // and over the whole area.
  auto sample = run.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    return patternMismatches(frame, 0, 0, area.width, area.height, 2, &first) == 0;
  });
  ASSERT_TRUE(sample) << "the covered window's pattern never came; last difference: " << first;
  EXPECT_TRUE(opaque(*sample->imageBuffer()));
  EXPECT_TRUE(stopStream(*run.stream));
}

// Two clients with different class names overlap on one monitor, and the stream is filtered to the
// first one's application. Its window must appear whole, also where the other lies over it, and
// the other must leave no trace.
TEST_F(X11StreamTest, ApplicationCaptureShowsOnlyThatApplicationsWindowsOverBlack) {
  const std::uint32_t mine = client().open({.title = "Mine",
                                            .className = "CapturedApp",
                                            .x = 100,
                                            .y = 100,
                                            .width = 320,
                                            .height = 240,
                                            .pattern = 4});
  const harness::WindowGeometry area = client().geometry(mine);
  // Another application's window covers part of it and stands elsewhere too.
  harness::TestClient other(server());
  const std::uint32_t foreign = other.open({.title = "Other",
                                            .className = "OtherApp",
                                            .x = 300,
                                            .y = 200,
                                            .width = 400,
                                            .height = 300,
                                            .pattern = 5});
  const harness::WindowGeometry foreignArea = other.geometry(foreign);

  const MonitorInfo left = monitor("left");
  RunningStream run = start(applicationFilter(left.id, applicationOf(mine)),
                            configuration(left.width, left.height));
  std::string first;
  // Comparing the full area includes the part under the other window, which by the sizes asked for
  // is 300 to 420 across and 200 to 340 down.
  auto sample = run.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    return patternMismatches(frame, area.x, area.y, area.width, area.height, 4, &first) == 0;
  });
  ASSERT_TRUE(sample) << "the application's window never showed whole; last difference: " << first;
  const media::PixelBuffer& frame = *sample->imageBuffer();
  // The other application's window, where it does not overlap ours, is black.
  const int right = area.x + area.width;
  // Only the strip to the right of our window is checked, at the other window's full height. With
  // the sizes asked for, right is 100 + 320 = 420 and the strip is 700 - 420 = 280 wide and 300
  // high.
  EXPECT_TRUE(allPixels(frame, right, foreignArea.y, foreignArea.x + foreignArea.width - right,
                        foreignArea.height, kOpaqueBlack));
  // The far corner shows that the rest of the desktop is left out as well, not just the other
  // window.
  EXPECT_TRUE(allPixels(frame, left.width - 100, left.height - 100, 100, 100, kOpaqueBlack));
  EXPECT_TRUE(opaque(frame));
  EXPECT_TRUE(stopStream(*run.stream));
}

// One frame size with the rectangle that the scaled window should fill in it; what remains of the
// frame must be black bars.
struct ScaleCase {
  const char* name;
  int frameWidth, frameHeight;
  int fitX, fitY, fitWidth, fitHeight;  // where the 320 × 240 window lands
};

class X11ScaledCaptureTest : public X11StreamTest,
                             public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(X11ScaledCaptureTest, KeepsTheAspectWithBlackBars) {
  const ScaleCase& c = GetParam();
  const std::uint32_t window = client().open(
      {.title = "Scaled", .x = 50, .y = 50, .width = 320, .height = 240, .pattern = 6});
  RunningStream run = start(windowFilter(window), configuration(c.frameWidth, c.frameHeight));
  std::string first;
  // The field is sampled on a grid, starting a third of the way down to miss the mark and staying
  // 2 pixels inside the edges, where scaling may blend. For "Wider" that means rows from 120 to
  // below 358 in steps of 7 and columns from 82 to below 558 in steps of 5.
  auto sample = run.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    // Away from the mark (top-left) and the picture's edges, the field's colour.
    for (int y = c.fitY + c.fitHeight / 3; y < c.fitY + c.fitHeight - 2; y += 7)
      for (int x = c.fitX + 2; x < c.fitX + c.fitWidth - 2; x += 5) {
        const Bgra got = pixelAt(frame, x, y);
        if (nearColour(got, harness::pattern::baseColour(6))) continue;
        // Overwritten by each rejected frame, so the failure message tells about the latest one.
        first = "frame pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                std::to_string(got.b) + "," + std::to_string(got.g) + "," + std::to_string(got.r) +
                "," + std::to_string(got.a);
        return false;
      }
    return true;
  });
  ASSERT_TRUE(sample) << "no scaled frame showed the window; last difference: " << first;
  const media::PixelBuffer& frame = *sample->imageBuffer();
  EXPECT_EQ(frame.width(), static_cast<std::size_t>(c.frameWidth));
  EXPECT_EQ(frame.height(), static_cast<std::size_t>(c.frameHeight));
  // The bars must be exactly black right up to the picture, with no tolerance. For "Wider" the top
  // and bottom rectangles have no height, while the left one covers columns 0 to 79 and the right
  // one 560 to 639.
  EXPECT_TRUE(allPixels(frame, 0, 0, c.frameWidth, c.fitY, kOpaqueBlack));
  EXPECT_TRUE(allPixels(frame, 0, c.fitY + c.fitHeight, c.frameWidth,
                        c.frameHeight - c.fitY - c.fitHeight, kOpaqueBlack));
  EXPECT_TRUE(allPixels(frame, 0, 0, c.fitX, c.frameHeight, kOpaqueBlack));
  EXPECT_TRUE(allPixels(frame, c.fitX + c.fitWidth, 0, c.frameWidth - c.fitX - c.fitWidth,
                        c.frameHeight, kOpaqueBlack));
  EXPECT_TRUE(opaque(frame));
  EXPECT_TRUE(stopStream(*run.stream));
}

// The smaller of the two ratios sets the scale and the rest is split evenly. "Wider" has 640/320 =
// 2 and 360/240 = 1.5, so the picture is 480 × 360 with (640 - 480) / 2 = 80 on each side.
// "Taller" stays at scale 1 with (400 - 240) / 2 = 80 above and below. "Smaller" halves both sides
// and has no bars.
INSTANTIATE_TEST_SUITE_P(Shapes, X11ScaledCaptureTest,
                         ::testing::Values(ScaleCase{"Wider", 640, 360, 80, 0, 480, 360},
                                           ScaleCase{"Taller", 320, 400, 0, 80, 320, 240},
                                           ScaleCase{"Smaller", 160, 120, 0, 0, 160, 120}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window is animated faster than the stream's pace, so the pace and not the painting limits
// the frames. The marks painted in the window show that new content arrives, and the time stamps
// show how fast.
TEST_F(X11StreamTest, FramesFollowThePaceWithMonotonicTimesAndNewPaints) {
  const std::uint32_t window =
      client().open({.title = "Animated", .x = 0, .y = 0, .width = 320, .height = 240});
  client().animate(60);
  RunningStream run = start(windowFilter(window), configuration(320, 240, 20));
  std::vector<std::uint64_t> painted;
  ASSERT_TRUE(run.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    auto mark = harness::pattern::decodeMark(frame.baseAddress(), frame.bytesPerRow(),
                                             static_cast<int>(frame.width()),
                                             static_cast<int>(frame.height()));
    // Frames without a readable mark are skipped, and a mark equal to the last one is not counted
    // again, so twelve entries mean twelve changes of content.
    if (mark && (painted.empty() || mark->frame != painted.back())) painted.push_back(mark->frame);
    return painted.size() >= 12;
  })) << "the animation's frames did not come";
  EXPECT_TRUE(stopStream(*run.stream));
  // Neighbours in the list differ, so being sorted means strictly rising: no frame went back to an
  // older paint.
  EXPECT_TRUE(std::is_sorted(painted.begin(), painted.end()));

  // Frames were never made faster than the minimum interval allows: over the run no more than
  // one an interval beyond the two its allowance may bring early (and one more for the time a
  // late read's stamp takes off the span, since each is taken when its read begins).
  const std::vector<media::Time> times = run.output->times();
  // Also guards the subtraction below: size() is unsigned, and size() - 4 would wrap round for
  // fewer than 4 frames.
  ASSERT_GE(times.size(), 12u);
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i].value, times[i - 1].value);
  const double span = static_cast<double>(times.back().value - times.front().value) / 1e9;
  // At 20 frames a second the interval is 0.050 s. N frames span N - 1 intervals, and three are
  // forgiven, which leaves N - 4: 24 frames must span at least 1.0 s.
  EXPECT_GE(span, 0.050 * static_cast<double>(times.size() - 4));
}

TEST_F(X11StreamTest, TheCursorIsDrawnAtThePointerAndMovingItMakesAFrame) {
  const MonitorInfo left = monitor("left");
  const std::uint32_t window = client().open({.title = "Under the pointer",
                                              .x = 200,
                                              .y = 200,
                                              .width = 320,
                                              .height = 240,
                                              .pattern = 8});
  const harness::WindowGeometry area = client().geometry(window);
  // Our own connection moves the pointer and asks what the cursor looks like.
  xcb_connection_t* c = connection()->xcb();
  const xcb_window_t root = connection()->screen().root;
  // Moves the pointer to a position on the root window. Waiting for the reply to a later request
  // sends the buffered warp and makes sure that the server has handled it before the test goes on.
  // The reply is allocated by xcb and must be freed.
  auto warp = [&](int x, int y) {
    xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  warp(area.x + 160, area.y + 120);
  // Asked for only after the warp, so that it is the cursor shown over the test window. Both
  // pointer positions lie inside that window, so the same image is expected at each.
  auto image = connection()->replyOrThrow<xcb_xfixes_get_cursor_image_reply_t>(
      xcb_xfixes_get_cursor_image(c), "cursor image");
  ASSERT_GT(image->width, 0);
  // Points into the reply held by `image` and is valid only as long as that is.
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
  // An opaque pixel of the cursor, and where it is drawn for a pointer at (px, py).
  int ox = -1, oy = -1;
  // The break leaves only the inner loop; the test of ox ends the outer one. A fully opaque pixel
  // is wanted because what lies under the cursor cannot mix into its colour.
  for (int y = 0; y < image->height && ox < 0; ++y)
    for (int x = 0; x < image->width; ++x)
      if ((pixels[y * image->width + x] >> 24) == 0xFF) {
        ox = x;
        oy = y;
        break;
      }
  ASSERT_GE(ox, 0) << "the cursor has no opaque pixel";
  const std::uint32_t argb = pixels[oy * image->width + ox];
  // The cursor's pixels are 32-bit ARGB values, taken apart from the lowest byte up: 0xFF102030
  // gives b = 0x30, g = 0x20, r = 0x10.
  const Bgra cursorColour{static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 8),
                          static_cast<std::uint8_t>(argb >> 16), 0xFF};
  // The hot spot is the image's point that sits on the pointer, so the image starts at the pointer
  // less the hot spot. With px = 360, xhot = 4 and ox = 2 the pixel is at 358. px and py are
  // copied since the returned check outlives this call.
  auto cursorAt = [&](int px, int py) {
    return [&, px, py](const media::PixelBuffer& frame) {
      return pixelAt(frame, px - image->xhot + ox, py - image->yhot + oy) == cursorColour;
    };
  };

  RunningStream run =
      start(displayFilter(left.id), configuration(left.width, left.height, 30, true));
  // The first position must be seen before the pointer moves, or the second wait would not show
  // that the move made a frame.
  ASSERT_TRUE(run.output->waitFrameWhere(cursorAt(area.x + 160, area.y + 120)))
      << "the cursor is not drawn at the pointer";
  // Nothing else changes: the move alone brings a frame with the cursor in its new place.
  warp(area.x + 60, area.y + 180);
  ASSERT_TRUE(run.output->waitFrameWhere(cursorAt(area.x + 60, area.y + 180)))
      << "moving the pointer made no frame with the cursor in its new place";
  EXPECT_TRUE(stopStream(*run.stream));
}

// The window stands on the left monitor while the right one is streamed, so nothing in the
// captured part changes.
TEST_F(X11StreamTest, AnUnchangedScreenMakesNoNewFrames) {
  client().open({.title = "Still", .x = 10, .y = 10, .width = 200, .height = 150});
  const MonitorInfo right = monitor("right");
  RunningStream run = start(displayFilter(right.id), configuration(right.width, right.height, 60));
  ASSERT_TRUE(run.output->waitFrames(1));
  // Looks go on without reading anything while nothing changes on that monitor.
  ASSERT_TRUE(scm::test::eventually([&] { return run.stream->framesUnchanged() >= 10; }));
  // One frame beyond the first is tolerated; a stream that sent a frame at each look would be far
  // above this.
  EXPECT_LE(run.output->frames(), 2u);
  EXPECT_TRUE(stopStream(*run.stream));
}

}  // namespace
}  // namespace scm::x11::test
