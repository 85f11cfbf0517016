// What the simulated desktop's frames show: opaque BGRA pictures of the scripted world through
// the stream's filter (windows at their frames in their titles' colours, over the desktop
// background), repainted when the world changes, with only a frame number mark changing
// between frames.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/sim/FramePool.h"
#include "CaptureModule/platform/sim/SimScene.h"
#include "tests/support/Fixture.h"

namespace scm::sim {
namespace {

using scene::Colour;

// The default world of the simulated desktop, as its objects.
struct DefaultWorld {
  sc::RunningApplicationRef safari =
      std::make_shared<sc::RunningApplication>("com.apple.Safari", "Safari", 401);
  sc::RunningApplicationRef slack =
      std::make_shared<sc::RunningApplication>("com.tinyspeck.slackmacgap", "Slack", 402);
  sc::RunningApplicationRef notes =
      std::make_shared<sc::RunningApplication>("com.apple.Notes", "Notes", 403);
  // The displays stand side by side in one coordinate space: `side` begins at x = 1920, where
  // `main` ends, so the Notes window at x = 2200 is 280 points into `side`.
  sc::DisplayRef main = std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
  sc::DisplayRef side =
      std::make_shared<sc::Display>(2, 2560, 1440, sys::Rect{1920, 0, 2560, 1440});
  sc::WindowRef apple =
      std::make_shared<sc::Window>(101, sys::Rect{100, 100, 1200, 800}, "Apple", safari);
  sc::WindowRef general =
      std::make_shared<sc::Window>(102, sys::Rect{300, 200, 1000, 700}, "general - Slack", slack);
  sc::WindowRef notesWindow =
      std::make_shared<sc::Window>(103, sys::Rect{2200, 300, 800, 600}, "Notes", notes);
  // Covers the whole main display, with no title and no owner. world() lists it after Apple and
  // general, so painted as an ordinary window it would hide both.
  sc::WindowRef desktopWindow = std::make_shared<sc::Window>(104, sys::Rect{0, 0, 1920, 1080},
                                                             std::nullopt, nullptr, true, true);
  // Spans (1500, 50) to (1800, 350), so the Background case's point (1700, 100) falls inside it
  // and would show its colour if off-screen windows were painted.
  sc::WindowRef hidden = std::make_shared<sc::Window>(106, sys::Rect{1500, 50, 300, 300}, "hidden",
                                                      notes, /*onScreen=*/false);

  // The order of the windows matters: later ones cover earlier ones, and the frame pool test
  // replaces windows[0] counting on it being Apple. Each call builds a new world around the same
  // shared objects, so changing one returned world leaves the next as it was.
  scene::World world() const {
    return {{main, side}, {apple, general, notesWindow, desktopWindow, hidden}};
  }
};

struct Picture {
  std::size_t width, height, bytesPerRow;
  std::vector<std::uint8_t> bytes;
  // Rows start bytesPerRow apart, which may be more than 4 × width: with 640 pixels in rows of
  // 2576 bytes, (2, 1) is read at 2576 + 8 = 2584. There is no range check, so x and y must lie
  // inside the picture.
  Colour at(std::size_t x, std::size_t y) const {
    const std::uint8_t* p = &bytes[y * bytesPerRow + 4 * x];
    return {p[0], p[1], p[2], p[3]};
  }
  bool opaque() const {
    // Looks at pixels only, not at the padding behind each row, so filler left there does not
    // count.
    for (std::size_t y = 0; y < height; ++y)
      for (std::size_t x = 0; x < width; ++x)
        if (at(x, y).a != 0xFF) return false;
    return true;
  }
};

Picture paint(const scene::World& world, const sc::ContentFilterRef& filter, std::size_t width,
              std::size_t height) {
  // The 16 spare bytes per row expose a painter that takes rows to be tightly packed: its pixels
  // would land in the wrong place.
  Picture p{width, height, width * 4 + 16, {}};
  // The filler's alpha is 0x55, so a pixel the painter never reaches fails opaque().
  p.bytes.assign(p.bytesPerRow * height, 0x55);
  scene::paint(world, filter.get(), width, height, p.bytes.data(), p.bytesPerRow);
  return p;
}

// Expected where nothing of the world appears. The 800 × 600 Notes window fitted into 1000 × 500
// is scaled by 500 / 600 to about 667 wide, which leaves bars of about 167 on either side; x = 10
// is in the left one.
const Colour kBlack{0, 0, 0, 0xFF};

struct PointCase {
  const char* name;
  std::function<sc::ContentFilterRef(const DefaultWorld&)> filter;
  std::size_t width, height;
  std::size_t x, y;
  // Takes the world the test painted, so that colours come from the same windows, and the output
  // height, because the background's colour depends on the row within that height.
  std::function<Colour(const DefaultWorld&, std::size_t height)> expected;
};

class ScenePointTest : public testing::TestWithParam<PointCase> {};

TEST_P(ScenePointTest, ShowsWhatIsThere) {
  DefaultWorld w;
  const PointCase& c = GetParam();
  Picture p = paint(w.world(), c.filter(w), c.width, c.height);
  EXPECT_TRUE(p.opaque());
  EXPECT_EQ(p.at(c.x, c.y), c.expected(w, c.height));
}

sc::ContentFilterRef mainDisplay(const DefaultWorld& w) {
  return sc::ContentFilter::displayExcludingWindows(w.main, {});
}

// Most cases paint the main display at its own size, where output points equal desktop points.
// TitleBar's (1250, 110) is 10 below Apple's top edge and above general, which starts at y = 200.
// The names become suffixes of test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Points, ScenePointTest,
    testing::Values(
        // The window above covers the one below (the list runs bottom to top).
        PointCase{"UpperWindowBody", mainDisplay, 1920, 1080, 700, 600,
                  [](auto& w, auto) { return scene::windowColour(*w.general); }},
        PointCase{"LowerWindowBody", mainDisplay, 1920, 1080, 200, 600,
                  [](auto& w, auto) { return scene::windowColour(*w.apple); }},
        PointCase{"TitleBar", mainDisplay, 1920, 1080, 1250, 110,
                  [](auto& w, auto) { return scene::titleBarColour(*w.apple); }},
        // A desktop window is the background; an off-screen window is not shown.
        PointCase{"Background", mainDisplay, 1920, 1080, 1700, 100,
                  [](auto&, auto h) { return scene::background(100, h); }},
        PointCase{
            "ExcludedWindowGone",
            [](auto& w) { return sc::ContentFilter::displayExcludingWindows(w.main, {w.general}); },
            1920, 1080, 700, 600, [](auto& w, auto) { return scene::windowColour(*w.apple); }},
        PointCase{"OnlyIncludedApplications",
                  [](auto& w) {
                    // Apple covers (150, 600) but belongs to Safari, and general starts only at x
                    // = 300, so with Slack alone included the background shows.
                    return sc::ContentFilter::displayIncludingApplications(w.main, {w.slack}, {});
                  },
                  1920, 1080, 150, 600, [](auto&, auto h) { return scene::background(600, h); }},
        PointCase{"IncludedApplicationsWindow",
                  [](auto& w) {
                    return sc::ContentFilter::displayIncludingApplications(w.main, {w.slack}, {});
                  },
                  1920, 1080, 700, 600,
                  [](auto& w, auto) { return scene::windowColour(*w.general); }},
        // The second display at 3/4 size: Notes at (2200 - 1920, 300) × 0.75.
        PointCase{"ScaledSecondDisplay",
                  [](auto& w) { return sc::ContentFilter::displayExcludingWindows(w.side, {}); },
                  1920, 1080, 500, 500,
                  [](auto& w, auto) { return scene::windowColour(*w.notesWindow); }},
        // A window alone, fitted into a wider output: black bars left and right.
        PointCase{
            "WindowAlone",
            [](auto& w) { return sc::ContentFilter::desktopIndependentWindow(w.notesWindow); },
            1000, 500, 500, 250, [](auto& w, auto) { return scene::windowColour(*w.notesWindow); }},
        PointCase{
            "WindowAloneBar",
            [](auto& w) { return sc::ContentFilter::desktopIndependentWindow(w.notesWindow); },
            1000, 500, 10, 250, [](auto&, auto) { return kBlack; }},
        PointCase{
            "UnknownDisplayIsBlack",
            [](auto&) {
              // No display of the world has id 9. This frame lies within the main display's, so a
              // painter that went by area alone would show a window here instead of black.
              auto gone = std::make_shared<sc::Display>(9, 640, 480, sys::Rect{0, 0, 640, 480});
              return sc::ContentFilter::displayExcludingWindows(gone, {});
            },
            640, 480, 320, 240, [](auto&, auto) { return kBlack; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The point cases rest on this: if two windows shared a colour, a case could pass with the wrong
// one on top.
TEST(SimScene, WindowsOfDifferentTitlesHaveDifferentColours) {
  DefaultWorld w;
  EXPECT_NE(scene::windowColour(*w.apple), scene::windowColour(*w.general));
  EXPECT_NE(scene::windowColour(*w.general), scene::windowColour(*w.notesWindow));
  EXPECT_NE(scene::windowColour(*w.apple), scene::titleBarColour(*w.apple));
  EXPECT_NE(scene::background(0, 100), scene::background(99, 100));
}

TEST(SimScene, MarkCarriesTheWholeFrameNumber) {
  std::vector<std::uint8_t> pixels(4 * scene::kMarkPixels, 0x55);
  // Eight different bytes, so a lost or swapped one changes the value read back.
  const std::uint64_t frame = 0x8877'6655'4433'2211ull;
  scene::markFrame(frame, pixels.data(), scene::kMarkPixels);
  std::uint64_t read = 0;
  // `i` walks over the whole buffer while `byte` counts colour bytes only, passing over the alpha.
  // The number lies lowest byte first, three bytes to a pixel: 0 to 2 in pixel 0, 3 to 5 in pixel
  // 1, 6 and 7 in pixel 2. Colour bytes left over must be zero, not the 0x55 filler.
  for (std::size_t byte = 0, i = 0; i < pixels.size(); ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(pixels[i], 0xFF) << "alpha of pixel " << i / 4;
      continue;
    }
    if (byte < 8)
      read |= static_cast<std::uint64_t>(pixels[i]) << (8 * byte);
    else
      EXPECT_EQ(pixels[i], 0) << "byte " << i;
    ++byte;
  }
  EXPECT_EQ(read, frame);
}

TEST(SimFramePool, FramesDifferOnlyInTheirMarkUntilTheWorldChanges) {
  DefaultWorld w;
  auto filter = mainDisplay(w);
  FramePool pool(640, 360, media::kPixelFormat32BGRA, 2);
  auto bytesOf = [](const media::PixelBufferRef& b) {
    return std::vector<std::uint8_t>(b->baseAddress(), b->baseAddress() + b->dataSize());
  };
  auto first = pool.acquire(7, w.world(), filter.get());
  // `first` is still held, so this frame has to come from the pool's other buffer.
  auto second = pool.acquire(8, w.world(), filter.get());
  ASSERT_TRUE(first && second);
  auto a = bytesOf(first), b = bytesOf(second);
  // The mark takes the first kMarkPixels pixels of the top row, four bytes each; everything behind
  // it must match byte for byte.
  const std::size_t mark = 4 * scene::kMarkPixels;
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + mark, b.begin()));
  EXPECT_TRUE(std::equal(a.begin() + mark, a.end(), b.begin() + mark));
  for (std::size_t i = 3; i < a.size(); i += 4) ASSERT_EQ(a[i], 0xFF) << "byte " << i;

  // The world changes: a released buffer comes back showing it.
  first.reset();
  scene::World moved = w.world();
  moved.windows[0] =
      std::make_shared<sc::Window>(101, sys::Rect{900, 100, 600, 400}, "Apple", w.safari);
  // `second` still holds one of the two buffers, so this frame needs the one `first` gave back,
  // whose old picture must be repainted.
  auto third = pool.acquire(9, moved, filter.get());
  ASSERT_TRUE(third);
  // Column 466 is about 1400 / 3. Apple and general both ended at x = 1300 before, so a window
  // colour there can only come from the new frame.
  Picture p{640, 360, third->bytesPerRow(), bytesOf(third)};
  // (900 + 300, 100 + 200) / 3 on the 640 × 360 picture of the 1920 × 1080 display.
  // (1400, 150) and (150, 600) of the 1920 × 1080 display, a third of that on the picture.
  EXPECT_EQ(p.at(466, 50), scene::windowColour(*moved.windows[0]));
  EXPECT_EQ(p.at(50, 200), scene::background(200, 360)) << "where the window was";
}

// The frames a running stream hands over show the desktop.
class SimSceneStreamTest : public test::DesktopTest {};

class LastFrame : public sc::StreamOutput {
 public:
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t) override {
    std::lock_guard lock(mutex_);
    last_ = sample;
    changed_.notify_all();
  }
  media::SampleBufferRef wait() {
    std::unique_lock lock(mutex_);
    // The predicate lets a frame that arrived before the call count too. After kBound the wait
    // gives up and null is returned.
    changed_.wait_for(lock, test::kBound, [&] { return last_ != nullptr; });
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  media::SampleBufferRef last_;
};

TEST_F(SimSceneStreamTest, StreamFramesAreOpaquePicturesOfTheWorld) {
  auto displays = desktop->services()->screenCapture;
  auto display = std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080});
  auto configuration = std::make_shared<sc::StreamConfiguration>();
  configuration->width = 960;
  configuration->height = 540;
  auto stream = displays->makeStream(sc::ContentFilter::displayExcludingWindows(display, {}),
                                     configuration, nullptr);
  auto output = std::make_shared<LastFrame>();
  auto queue = dispatch::makeSerialQueue("SimSceneTest");
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, queue), nullptr);
  test::Probe<rt::ErrorRef> started;
  stream->startCapture(started.callback());
  ASSERT_TRUE(started.wait());
  // Held by reference, so the pixels can still be read after the stop. It is checked only then, so
  // that a missing frame ends the test with the stream already stopped.
  auto sample = output->wait();
  test::Probe<rt::ErrorRef> stopped;
  stream->stopCapture(stopped.callback());
  ASSERT_TRUE(stopped.wait());
  ASSERT_TRUE(sample && sample->imageBuffer());
  const media::PixelBuffer& buffer = *sample->imageBuffer();
  Picture p{
      buffer.width(), buffer.height(), buffer.bytesPerRow(),
      std::vector<std::uint8_t>(buffer.baseAddress(), buffer.baseAddress() + buffer.dataSize())};
  EXPECT_TRUE(p.opaque());
  DefaultWorld w;  // the same titles, so the same colours
  // The 960 × 540 output halves the display: (350, 300) is (700, 600), inside general, and (850,
  // 50) is (1700, 100), clear of the visible windows.
  EXPECT_EQ(p.at(350, 300), scene::windowColour(*w.general));
  EXPECT_EQ(p.at(850, 50), scene::background(50, 540));
}

}  // namespace
}  // namespace scm::sim
