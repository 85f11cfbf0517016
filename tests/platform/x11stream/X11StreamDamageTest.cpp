// Frames read by their changes alone are exactly what a whole read gives: a run of small
// changes (patches of known patterns, the pointer moving over changed and unchanged parts, the
// monitor moving) against display, window and application streams at 1:1 and scaled, with the pool's
// buffers rotating and one held by the host for many frames and then given back. Every
// delivered frame must equal, byte for byte, the picture the test reads whole itself at one of
// the moments between two changes, never an older one than the last frame showed (a lost
// change), and each change must show up. Each frame's changed rectangles must cover every
// pixel that differs from the frame before it.

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "CaptureModule/delivery/VideoFrameRecord.h"
#include "CaptureModule/platform/capture/FrameInfo.h"
#include "CaptureModule/platform/frames/CursorImage.h"
#include "CaptureModule/platform/frames/Scaler.h"
#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

using Picture = std::vector<std::uint8_t>;  // BGRA rows, packed

// Keeps a copy of every frame and its changed rectangles; holds one sample when asked to.
class Recorder final : public sc::StreamOutput {
 public:
  struct Frame {
    Picture bytes;
    std::vector<sys::Rect> dirty;
    bool hasDirty = false;
  };

  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    if (type != sc::kStreamOutputScreen) return;
    const media::PixelBuffer& buffer = *sample->imageBuffer();
    Frame frame;
    const std::size_t row = buffer.width() * 4;
    frame.bytes.resize(row * buffer.height());
    for (std::size_t y = 0; y < buffer.height(); ++y)
      std::memcpy(frame.bytes.data() + y * row, buffer.baseAddress() + y * buffer.bytesPerRow(),
                  row);
    auto rects = sc::dirtyRects(*sample);
    frame.hasDirty = rects.has_value();
    if (rects) frame.dirty = *rects;
    // The host's record of it (built as the engine builds it, the previous one kept) holds the
    // same bytes, though its buffer takes only what changed.
    auto record = delivery::getVideoFrame(*sample, pool_);
    const bool recordHoldsIt = record && **record->at("pixelData").get<rt::Data>() == frame.bytes;
    std::lock_guard lock(mutex_);
    if (!recordHoldsIt) ++badRecords_;
    lastRecord_ = std::move(record);
    if (holdNext_) {
      held_ = sample;
      holdNext_ = false;
      ++holds_;
    }
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }

  void holdNext() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
  }
  void release() {
    media::SampleBufferRef released;
    std::lock_guard lock(mutex_);
    released = std::move(held_);
  }
  int badRecords() const {
    std::lock_guard lock(mutex_);
    return badRecords_;
  }
  int holds() const {
    std::lock_guard lock(mutex_);
    return holds_;
  }

  // Waits until more than `seen` frames have come; the count (or `seen` at the bound).
  std::size_t waitBeyond(std::size_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return frames_.size() > seen; });
    return frames_.size();
  }
  Frame frame(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return frames_.at(index);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  bool holdNext_ = false;
  int holds_ = 0;
  media::SampleBufferRef held_;
  delivery::BytePool pool_{4};
  std::optional<rt::Dictionary> lastRecord_;
  int badRecords_ = 0;
};

// A connection of the test's own that reads pictures whole, with plain GetImage.
class WholeReader {
 public:
  explicit WholeReader(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_xfixes_query_version_reply_t* version =
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr);
    std::free(version);
  }
  ~WholeReader() { xcb_disconnect(c_); }
  WholeReader(const WholeReader&) = delete;
  WholeReader& operator=(const WholeReader&) = delete;

  xcb_window_t root() const { return screen_->root; }

  // Rows of width × height from (x, y) of `drawable`, alpha made opaque.
  Picture read(xcb_drawable_t drawable, int x, int y, int width, int height) {
    Picture out(static_cast<std::size_t>(width) * height * 4);
    const int rowsPerRequest = std::max(1, 65536 / width);  // stays under the request limit
    for (int top = 0; top < height; top += rowsPerRequest) {
      const int rows = std::min(rowsPerRequest, height - top);
      auto* reply = xcb_get_image_reply(
          c_,
          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y + top), static_cast<std::uint16_t>(width),
                        static_cast<std::uint16_t>(rows), ~0u),
          nullptr);
      if (!reply) {
        ADD_FAILURE() << "the test's own GetImage failed";
        return out;
      }
      std::memcpy(out.data() + static_cast<std::size_t>(top) * width * 4,
                  xcb_get_image_data(reply), static_cast<std::size_t>(rows) * width * 4);
      std::free(reply);
    }
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0xFF;
    return out;
  }

  // The cursor as the server shows it, placed relative to (originX, originY) of `window`.
  frames::CursorImage cursor(xcb_window_t window, int originX, int originY) {
    frames::CursorImage cursor;
    auto* image =
        xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
    auto* pointer = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, window), nullptr);
    if (image && pointer) {
      const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image);
      cursor.pixels.assign(pixels,
                           pixels + xcb_xfixes_get_cursor_image_cursor_image_length(image));
      cursor.width = image->width;
      cursor.height = image->height;
      cursor.hotX = image->xhot;
      cursor.hotY = image->yhot;
      cursor.visible = pointer->same_screen;
      cursor.x = pointer->win_x - originX;
      cursor.y = pointer->win_y - originY;
    }
    std::free(image);
    std::free(pointer);
    return cursor;
  }

  // Moves the RandR monitor `name` to (x, y) in one step (the server grabbed meanwhile): a
  // monitor is set again by deleting it and adding it anew.
  bool moveMonitor(const std::string& name, int x, int y) {
    auto* atom = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    auto* monitors =
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, screen_->root, 0), nullptr);
    std::vector<std::uint8_t> info;
    if (atom && monitors)
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors); it.rem;
           xcb_randr_monitor_info_next(&it))
        if (it.data->name == atom->atom) {
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(it.data);
          info.assign(bytes, bytes + xcb_randr_monitor_info_sizeof(it.data));
        }
    std::free(atom);
    std::free(monitors);
    if (info.empty()) return false;
    auto* monitor = reinterpret_cast<xcb_randr_monitor_info_t*>(info.data());
    monitor->x = static_cast<std::int16_t>(x);
    monitor->y = static_cast<std::int16_t>(y);
    xcb_grab_server(c_);
    xcb_randr_delete_monitor(c_, screen_->root, monitor->name);
    xcb_randr_set_monitor(c_, screen_->root, monitor);
    xcb_ungrab_server(c_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return true;
  }

  void warpPointer(int x, int y) {
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  const xcb_screen_t* screen_ = nullptr;
};

// One step of a run: what the test changes before the stream must show it.
struct Step {
  enum Kind { patch, pointer, hold, release, moveMonitor } kind;
  int x = 0, y = 0, width = 0, height = 0;  // patch: window coordinates; pointer: on the source
  std::uint32_t pattern = 0;
};

struct Case {
  const char* name;
  bool window;           // a window stream, else the left monitor (or its application)
  int frameWidth = 0;    // 0: the source's own size
  int frameHeight = 0;
  int queueDepth = 3;
  bool cursor = true;
  bool moveMonitor = false;
  bool shmRows = false;  // the server copies by MIT-SHM rows instead of an XRender composite
  bool application = false;  // the window's application on the monitor, over black
};

std::string describe(const Case& c) { return c.name; }

class X11StreamDamageTest : public X11StreamTest, public ::testing::WithParamInterface<Case> {};

// The changes of every case: small patches here and there (corners, edges, one pixel, a big
// one, overlapping ones), the pointer over changed and unchanged parts, a sample held by the
// host across many frames and given back, so that its buffer is written again after a long
// absence.
std::vector<Step> stepsFor(const Case& c, int width, int height) {
  std::vector<Step> steps = {
      {Step::hold},
      {Step::patch, 10, 30, 16, 16, 11},
      {Step::patch, width - 7, height - 5, 7, 5, 12},
      {Step::pointer, 18, 38},
      {Step::patch, 14, 34, 40, 9, 13},
      {Step::patch, 0, 0, 1, 1, 14},
      {Step::pointer, width / 2, height / 2},
      {Step::patch, width / 3, height / 4, width / 3, height / 2, 15},
      {Step::patch, width / 2 - 20, height / 2 - 20, 41, 41, 16},
      {Step::pointer, width - 3, 4},
      {Step::patch, 100, height - 40, 3, 40, 17},
      {Step::release},
      {Step::patch, 5, height / 2, width - 10, 2, 18},
      {Step::patch, width / 3 + 1, height / 4 + 1, 9, 9, 19},
      {Step::pointer, 30, height - 10},
      {Step::patch, 25, height - 20, 12, 12, 20},
  };
  if (c.moveMonitor) {
    steps.push_back({Step::moveMonitor});
    steps.push_back({Step::patch, 40, 40, 20, 20, 21});
    steps.push_back({Step::pointer, 60, 60});
  }
  return steps;
}

TEST_P(X11StreamDamageTest, EveryFrameIsWhatAWholeReadGives) {
  const Case& c = GetParam();
  const MonitorInfo left = monitor("left");
  // The window covers the monitor but for a margin of desktop, so display streams see both.
  const std::uint32_t window = client().open(
      {.title = "Damaged", .x = 40, .y = 30, .width = 800, .height = 560, .pattern = 3});
  const harness::WindowGeometry area = client().geometry(window);
  WholeReader reader(server().display());

  int sourceWidth = c.window ? area.width : left.width;
  int sourceHeight = c.window ? area.height : left.height;
  int originX = c.window ? 0 : left.x, originY = c.window ? 0 : left.y;
  const int frameWidth = c.frameWidth ? c.frameWidth : sourceWidth;
  const int frameHeight = c.frameHeight ? c.frameHeight : sourceHeight;
  auto config = configuration(frameWidth, frameHeight, 60, c.cursor);
  config->queueDepth = c.queueDepth;
  auto recorder = std::make_shared<Recorder>();
  auto filter = c.window        ? windowFilter(window)
                : c.application ? applicationFilter(left.id, applicationOf(window))
                                : displayFilter(left.id);
  auto stream = X11Stream::make(connection(), filter, config, nullptr, nullptr);
  ASSERT_EQ(stream->addStreamOutput(recorder, sc::kStreamOutputScreen,
                                    dispatch::makeSerialQueue("x11stream.damage")),
            nullptr);

  // What a whole read gives now: the source read whole, scaled to fit, the cursor over it.
  auto wholePicture = [&] {
    const xcb_drawable_t drawable = c.window ? window : reader.root();
    Picture source = reader.read(drawable, originX, originY, sourceWidth, sourceHeight);
    if (c.application) {
      // Only the window, over black: the screen's pixels where the window is.
      Picture composed(source.size(), 0);
      for (std::size_t i = 3; i < composed.size(); i += 4) composed[i] = 0xFF;
      for (int y = area.y - originY; y < area.y - originY + area.height; ++y)
        std::memcpy(&composed[(static_cast<std::size_t>(y) * sourceWidth + (area.x - originX)) * 4],
                    &source[(static_cast<std::size_t>(y) * sourceWidth + (area.x - originX)) * 4],
                    static_cast<std::size_t>(area.width) * 4);
      source = std::move(composed);
    }
    Picture frame = source;
    frames::FitRect fit{0, 0, frameWidth, frameHeight};
    double scale = 1.0;
    if (frameWidth != sourceWidth || frameHeight != sourceHeight) {
      fit = frames::fitInside(sourceWidth, sourceHeight, frameWidth, frameHeight);
      scale = static_cast<double>(fit.width) / sourceWidth;
      frame.assign(static_cast<std::size_t>(frameWidth) * frameHeight * 4, 0);
      frames::scaleInto(source.data(), static_cast<std::size_t>(sourceWidth) * 4, sourceWidth,
                        sourceHeight, frame.data(), static_cast<std::size_t>(frameWidth) * 4,
                        frameWidth, frameHeight, fit, true);
    }
    if (c.cursor)
      reader.cursor(c.window ? window : reader.root(), originX, originY)
          .draw(frame.data(), static_cast<std::size_t>(frameWidth) * 4, frameWidth, frameHeight,
                scale, fit.x, fit.y);
    return frame;
  };
  auto firstDifference = [&](const Picture& got, const Picture& want) {
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
      if (got[i] != want[i]) {
        const std::size_t pixel = i / 4;
        std::ostringstream text;
        text << "pixel (" << pixel % frameWidth << ", " << pixel / frameWidth << ") byte "
             << i % 4 << " is " << int(got[i]) << ", a whole read gives " << int(want[i]);
        return text.str();
      }
    return std::string(got.size() == want.size() ? "none" : "sizes differ");
  };

  std::vector<Picture> pictures;  // what a whole read gave after each step
  std::size_t seen = 0;           // frames checked
  std::size_t shown = 0;          // the latest picture a frame showed
  Picture previous;
  // Checks every new frame; true once one shows the latest picture.
  auto waitForLatest = [&](const std::string& step) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      const std::size_t count = recorder->waitBeyond(seen, deadline);
      if (count == seen) {
        ADD_FAILURE() << "after " << step << " no frame showed the picture (" << count
                      << " frames); the last one differs from it at "
                      << (count ? firstDifference(recorder->frame(count - 1).bytes,
                                                  pictures.back())
                                : "-");
        return false;
      }
      for (; seen < count; ++seen) {
        Recorder::Frame frame = recorder->frame(seen);
        std::size_t match = pictures.size();
        for (std::size_t j = shown; j < pictures.size(); ++j)
          if (frame.bytes == pictures[j]) match = j;
        if (match == pictures.size()) {
          std::string older = "none";
          for (std::size_t j = 0; j < shown; ++j)
            if (frame.bytes == pictures[j]) older = std::to_string(j);
          ADD_FAILURE() << "after " << step << " frame " << seen
                        << " is no picture a whole read gave since the last frame (it equals "
                           "the older picture "
                        << older << "); against the latest: "
                        << firstDifference(frame.bytes, pictures.back());
          return false;
        }
        shown = match;
        // Its changed rectangles cover everything that differs from the frame before.
        EXPECT_TRUE(frame.hasDirty) << "frame " << seen << " has no changed rectangles";
        if (!previous.empty()) {
          for (int y = 0; y < frameHeight; ++y)
            for (int x = 0; x < frameWidth; ++x) {
              const std::size_t at = (static_cast<std::size_t>(y) * frameWidth + x) * 4;
              if (std::memcmp(&frame.bytes[at], &previous[at], 4) == 0) continue;
              bool covered = false;
              for (const sys::Rect& r : frame.dirty)
                covered = covered || (x >= r.x && y >= r.y && x < r.x + r.width &&
                                      y < r.y + r.height);
              if (!covered) {
                ADD_FAILURE() << "frame " << seen << " changed pixel (" << x << ", " << y
                              << ") outside its changed rectangles";
                return false;
              }
            }
        }
        previous = std::move(frame.bytes);
      }
      if (shown == pictures.size() - 1) return true;
    }
  };

  if (c.cursor) reader.warpPointer(left.x + 5, left.y + 5);
  pictures.push_back(wholePicture());
  // The copy method is read when the stream starts (no other stream starts meanwhile).
  if (c.shmRows) ::setenv("SCM_X11_REGION_COPY", "shm-rows", 1);
  ASSERT_EQ(startStream(*stream), nullptr);
  if (c.shmRows) ::unsetenv("SCM_X11_REGION_COPY");
  ASSERT_TRUE(waitForLatest("the start"));
  const std::uint64_t wholeFrameArea = static_cast<std::uint64_t>(frameWidth) * frameHeight;

  std::size_t index = 0;
  for (const Step& step : stepsFor(c, sourceWidth, sourceHeight)) {
    std::ostringstream name;
    name << "step " << index++;
    switch (step.kind) {
      case Step::patch: {
        // Window coordinates of the patch's place on the source.
        const int wx = c.window ? step.x : step.x - (area.x - left.x);
        const int wy = c.window ? step.y : step.y - (area.y - left.y);
        const int x0 = std::max(wx, 0), y0 = std::max(wy, 0);
        const int x1 = std::min(wx + step.width, area.width);
        const int y1 = std::min(wy + step.height, area.height);
        if (x1 <= x0 || y1 <= y0) continue;  // off the window: desktop, nothing to paint
        client().patch(window, x0, y0, x1 - x0, y1 - y0, step.pattern);
        break;
      }
      case Step::pointer:
        if (!c.cursor) continue;
        reader.warpPointer((c.window ? area.x : left.x) + step.x,
                           (c.window ? area.y : left.y) + step.y);
        break;
      case Step::hold:
        recorder->holdNext();
        continue;
      case Step::release:
        recorder->release();
        continue;
      case Step::moveMonitor: {
        // The left monitor moves down by 40 pixels (the screen is taller than it).
        const int y = 40;
        ASSERT_TRUE(reader.moveMonitor("left", left.x, y));
        originY = y;
        break;
      }
    }
    pictures.push_back(wholePicture());
    if (!waitForLatest(name.str())) break;
  }
  EXPECT_EQ(recorder->holds(), 1) << "no sample was held";
  EXPECT_EQ(recorder->badRecords(), 0) << "records that differ from their frames";
  EXPECT_TRUE(stopStream(*stream));

  // The frames were read by their changes, and so cost far less than whole frames.
  const std::uint64_t frames = stream->framesDelivered();
  // (A window's first frame is read whole: its pixmap is named for that frame.)
  EXPECT_GE(stream->framesReadByChanges() + (c.window ? 1 : 0), frames);
  EXPECT_LT(stream->pixelsWritten(), frames * wholeFrameArea / 2)
      << frames << " frames of " << wholeFrameArea << " pixels";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, X11StreamDamageTest,
    ::testing::Values(Case{"display", false}, Case{"displayTwoBuffers", false, 0, 0, 2},
                      Case{"displayNoCursor", false, 0, 0, 3, false},
                      Case{"displayMovingMonitor", false, 0, 0, 3, true, true},
                      Case{"displayScaledDown", false, 800, 450},
                      Case{"displayHalved", false, 640, 360},
                      Case{"displayScaledUp", false, 1600, 1000},
                      Case{"displayShmRows", false, 0, 0, 3, true, false, true},
                      Case{"displayScaledShmRows", false, 800, 450, 3, true, false, true},
                      Case{"window", true}, Case{"windowScaled", true, 500, 500},
                      Case{"application", false, 0, 0, 3, true, false, false, true},
                      Case{"applicationScaled", false, 800, 450, 3, true, false, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return describe(info.param); });

}  // namespace
}  // namespace scm::x11::test
