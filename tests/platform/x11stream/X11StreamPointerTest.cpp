// The cursor of a display stream on a still desktop: a pointer moved as a device moves it
// (XTest) brings a frame with the cursor in its new place, and a still pointer over a still
// screen brings neither frames nor a question to the server at each tick.

#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "CaptureModule/platform/x11/CursorOverlay.h"
#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

TEST_F(X11StreamTest, AStillPointerIsNotAskedAboutAndAMovedOneBringsAFrame) {
  ASSERT_TRUE(connection()->hasXInput2()) << "the test server has no XInput 2";
  const MonitorInfo left = monitor("left");
  const std::uint32_t window = client().open({.title = "Under the pointer",
                                              .x = 200,
                                              .y = 200,
                                              .width = 320,
                                              .height = 240,
                                              .pattern = 8});
  const harness::WindowGeometry area = client().geometry(window);
  xcb_connection_t* c = connection()->xcb();
  const xcb_window_t root = connection()->screen().root;
  auto move = [&](int x, int y) {
    rt::ErrorRef error;
    EXPECT_TRUE(connection()->check(
        xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                                    static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0),
        &error, "XTest motion"))
        << (error ? error->localizedDescription() : "");
  };
  move(area.x + 160, area.y + 120);
  auto image = connection()->replyOrThrow<xcb_xfixes_get_cursor_image_reply_t>(
      xcb_xfixes_get_cursor_image(c), "cursor image");
  ASSERT_GT(image->width, 0);
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
  // An opaque pixel of the cursor, and whether a frame shows it for a pointer at (px, py).
  int ox = -1, oy = -1;
  for (int y = 0; y < image->height && ox < 0; ++y)
    for (int x = 0; x < image->width; ++x)
      if ((pixels[y * image->width + x] >> 24) == 0xFF) {
        ox = x;
        oy = y;
        break;
      }
  ASSERT_GE(ox, 0) << "the cursor has no opaque pixel";
  const std::uint32_t argb = pixels[oy * image->width + ox];
  const Bgra cursorColour{static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 8),
                          static_cast<std::uint8_t>(argb >> 16), 0xFF};
  auto cursorAt = [&](int px, int py) {
    return [&, px, py](const media::PixelBuffer& frame) {
      return pixelAt(frame, px - image->xhot + ox, py - image->yhot + oy) == cursorColour;
    };
  };

  RunningStream run =
      start(displayFilter(left.id), configuration(left.width, left.height, 60, true));
  X11Stream& stream = *run.stream;
  ASSERT_TRUE(run.output->waitFrameWhere(cursorAt(area.x + 160, area.y + 120)))
      << "the cursor is not drawn at the pointer";

  // Settled: a run of looks with nothing changed and no frame (what the window and the window
  // manager painted at the start has been read by then).
  bool settled = false;
  for (int round = 0; round < 20 && !settled; ++round) {
    const std::size_t frames = run.output->frames();
    const std::uint64_t unchanged = stream.framesUnchanged();
    ASSERT_TRUE(scm::test::eventually([&] { return stream.framesUnchanged() >= unchanged + 5; }));
    settled = run.output->frames() == frames;
  }
  ASSERT_TRUE(settled) << "frames kept coming from a still desktop";

  // A still pointer: many looks, no frame, and no question but the rare recheck (for moves that
  // no event tells of), however slowly the looks come.
  const auto from = std::chrono::steady_clock::now();
  const std::size_t frames = run.output->frames();
  const std::uint64_t queries = stream.pointerQueries();
  const std::uint64_t unchanged = stream.framesUnchanged();
  ASSERT_TRUE(scm::test::eventually([&] { return stream.framesUnchanged() >= unchanged + 25; }));
  const std::uint64_t asked = stream.pointerQueries() - queries;
  const auto elapsed = std::chrono::steady_clock::now() - from;
  EXPECT_EQ(run.output->frames(), frames) << "a still desktop made frames";
  EXPECT_LE(asked, static_cast<std::uint64_t>(elapsed / kPointerRecheck) + 1)
      << "the pointer was asked about while nothing moved";

  // Moved: the motion alone brings a frame with the cursor in its new place.
  move(area.x + 60, area.y + 180);
  ASSERT_TRUE(run.output->waitFrameWhere(cursorAt(area.x + 60, area.y + 180)))
      << "moving the pointer made no frame with the cursor in its new place";
  EXPECT_GT(stream.pointerQueries(), queries + asked);

  // A changing picture under a still pointer: frames, but on a display the pointer stands
  // where it stood, so it is not asked about for each of them.
  client().animate(30);
  const auto animatedFrom = std::chrono::steady_clock::now();
  const std::size_t animatedFrames = run.output->frames();
  const std::uint64_t animatedQueries = stream.pointerQueries();
  ASSERT_TRUE(run.output->waitFrames(animatedFrames + 20));
  const auto animated = std::chrono::steady_clock::now() - animatedFrom;
  EXPECT_LE(stream.pointerQueries() - animatedQueries,
            static_cast<std::uint64_t>(animated / kPointerRecheck) + 1)
      << "a changed display picture made the stream ask where the pointer is";
  client().animate(0);
  EXPECT_TRUE(stopStream(stream));
}

}  // namespace
}  // namespace scm::x11::test
