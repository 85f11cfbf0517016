// What the module's Wayland frames show, against our own Wayland test client's known pattern:
// the monitor byte for byte at 1:1 and within a tolerance scaled; a window as its crop, byte
// for byte at 1:1, and the crop followed when the window resizes; a still window's one picture
// is not lost to a slow start.
#include "CaptureModule/platform/wayland/WaylandPicker.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/WaylandTestClient.h"
#include "tests/platform/wayland/WaylandFixture.h"

namespace scm::wayland::test {
namespace {

using harness::Bgra;
using harness::WaylandTestClient;
namespace pattern = harness::pattern;
constexpr const char* kAppId = "org.scm.WaylandFrames";

Bgra pixelOf(const Shot& shot, int x, int y) {
  const std::uint8_t* p = shot.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Where a window painting `id` sits in `shot` at 1:1 (its mark intact), or nothing.
std::optional<std::pair<int, int>> findWindow(const Shot& shot, std::uint32_t id) {
  const Bgra below = pattern::fieldPixel(id, 0, pattern::kMarkHeight);
  const Bgra beside = pattern::fieldPixel(id, pattern::kMarkWidth, 0);
  for (int y = 0; y + pattern::kMarkHeight < shot.height; ++y)
    for (int x = 0; x + pattern::kMarkWidth < shot.width; ++x) {
      if (pixelOf(shot, x, y + pattern::kMarkHeight) != below ||
          pixelOf(shot, x + pattern::kMarkWidth, y) != beside)
        continue;
      if (pattern::decodeMark(shot.at(x, y), std::size_t(shot.width) * 4, shot.width - x,
                              shot.height - y))
        return std::pair{x, y};
    }
  return std::nullopt;
}

// Pixels of the window (its mark aside) at (x, y) that differ from the pattern by more than
// `tolerance` in a channel, sampled every `step` window pixels, at `scale` of the window's size.
long mismatches(const Shot& shot, double x, double y, std::uint32_t id, int width, int height,
                double scale = 1.0, int tolerance = 0, int step = 1) {
  long wrong = 0;
  for (int wy = 0; wy < height; wy += step)
    for (int wx = 0; wx < width; wx += step) {
      if (wx < pattern::kMarkWidth + 4 && wy < pattern::kMarkHeight + 4) continue;
      if (scale != 1.0 && (wx < 4 || wy < 4 || wx >= width - 4 || wy >= height - 4)) continue;
      int sx = int(x + wx * scale), sy = int(y + wy * scale);
      if (sx < 0 || sy < 0 || sx >= shot.width || sy >= shot.height) return -1;
      Bgra seen = pixelOf(shot, sx, sy);
      if (seen.a != 0xFF) {
        ++wrong;
        continue;
      }
      // Scaled, a frame pixel is the mean of the window pixels it covers.
      int n = 0, b = 0, g = 0, r = 0;
      const int span = scale < 1.0 ? int(1.0 / scale + 0.5) : 1;
      for (int dy = 0; dy < span; ++dy)
        for (int dx = 0; dx < span; ++dx) {
          Bgra painted = pattern::fieldPixel(id, wx - wx % span + dx, wy - wy % span + dy);
          b += painted.b, g += painted.g, r += painted.r, ++n;
        }
      if (std::abs(seen.b - b / n) > tolerance || std::abs(seen.g - g / n) > tolerance ||
          std::abs(seen.r - r / n) > tolerance)
        ++wrong;
    }
  return wrong;
}

class WaylandMonitorFrames : public WaylandTest {
 protected:
  WaylandTestClient client_{session_};
};

TEST_F(WaylandMonitorFrames, TheMonitorIsTheClientsPatternByteForByteAtOneToOne) {
  const int width = 400, height = 300;
  const std::uint32_t window = client_.open({"monitor frames", kAppId, width, height, 3});
  grantMonitor();
  auto stream = makeStream(session_.options().width, session_.options().height);
  auto started = start(*stream);
  ASSERT_TRUE(started && !*started) << (started && *started ? (*started)->description() : "");
  auto shot = collector_->waitFor([](const Shot& s) { return findWindow(s, 3).has_value(); },
                                  [&] { client_.paintFrame(window, 0); });
  ASSERT_TRUE(shot) << "no frame showed the window";
  auto [x, y] = *findWindow(*shot, 3);
  EXPECT_EQ(mismatches(*shot, x, y, 3, width, height), 0);
  auto mark = pattern::decodeMark(shot->at(x, y), std::size_t(shot->width) * 4, shot->width - x,
                                  shot->height - y);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->frame, 0u);  // its first paint
  stop(*stream);
}

TEST_F(WaylandMonitorFrames, AHalfSizeMonitorIsThePatternWithinATolerance) {
  const int width = 400, height = 300;
  const std::uint32_t window = client_.open({"scaled frames", kAppId, width, height, 4});
  grantMonitor();
  const int monitorWidth = session_.options().width, monitorHeight = session_.options().height;
  auto stream = makeStream(monitorWidth / 2, monitorHeight / 2);
  ASSERT_FALSE(*start(*stream));
  // New windows are centred on the monitor.
  const double x = (monitorWidth - width) / 2 / 2.0, y = (monitorHeight - height) / 2 / 2.0;
  auto shot = collector_->waitFor(
      [&](const Shot& s) { return mismatches(s, x, y, 4, width, height, 0.5, 12, 2) == 0; },
      [&] { client_.paintFrame(window, 0); });
  EXPECT_TRUE(shot) << "no half-size frame matched the pattern";
  stop(*stream);
}

class WaylandWindowFrames : public WaylandTest {
 protected:
  static GnomeSessionOptions shell() {
    GnomeSessionOptions o;
    o.compositor = GnomeSessionOptions::Compositor::gnomeShell;
    o.apps = {{kAppId, WaylandTestClient::program(), "scm frames client"}};
    return o;
  }
  WaylandWindowFrames() : WaylandTest(shell()) {}

  // A window granted to the module: seeded in the portal, its token held under `id`.
  sc::ContentFilterRef grantWindow(std::uint32_t id, const std::string& title, int w, int h) {
    const std::string token = "00000000-0000-4000-8000-0000000000d2";
    session_.seedWindowToken(token, kAppId, title);
    desktop_->tokens->put({RestoreTokens::windowKey(id), token, w, h, title});
    auto window =
        std::make_shared<sc::Window>(id, sys::Rect{0, 0, double(w), double(h)}, title, nullptr);
    return sc::ContentFilter::desktopIndependentWindow(window);
  }
  WaylandTestClient client_{session_};
};

TEST_F(WaylandWindowFrames, AWindowIsItsCropByteForByteAndTheCropFollowsAResize) {
  const std::uint32_t window = client_.open({"window frames", kAppId, 360, 240, 5});
  auto filter = grantWindow(77, "window frames", 360, 240);
  auto stream = makeStream(360, 240, nullptr, filter);
  auto started = start(*stream);
  ASSERT_TRUE(started && !*started) << (started && *started ? (*started)->description() : "");
  auto first =
      collector_->waitFor([](const Shot& s) { return mismatches(s, 0, 0, 5, 360, 240) == 0; },
                          [&] { client_.paintFrame(window, 0); });
  EXPECT_TRUE(first) << "no frame was the window byte for byte";

  // Twice as wide as high now: fitted into 360 × 240 it is 360 × 180 between bars of 30 rows.
  client_.resize(window, 480, 240);
  auto fitted = collector_->waitFor([](const Shot& s) {
    const Bgra top = pixelOf(s, 180, 10), bottom = pixelOf(s, 180, 229);
    const Bgra black{0, 0, 0, 0xFF};
    return top == black && bottom == black && mismatches(s, 0, 30, 5, 480, 240, 0.75, 24, 8) == 0;
  });
  EXPECT_TRUE(fitted) << "the frames did not follow the window's new size";
  stop(*stream);
}

TEST_F(WaylandWindowFrames, ClosingTheCapturedWindowEndsTheStreamThroughTheDelegate) {
  const std::uint32_t window = client_.open({"closing window", kAppId, 300, 200, 6});
  auto ends = std::make_shared<Ends>();
  auto stream = makeStream(300, 200, ends, grantWindow(78, "closing window", 300, 200));
  auto started = start(*stream);
  ASSERT_TRUE(started && !*started) << (started && *started ? (*started)->description() : "");
  // On a loaded machine the compositor's first picture can go out before the stream's end of
  // the link is ready, and a still window sends no other: a new paint brings the next.
  bool framed = collector_->waitFrames(1, std::chrono::seconds(2)) != nullptr;
  for (std::uint64_t paint = 2; !framed && paint <= 10; ++paint) {
    client_.paintFrame(window, paint);
    framed = collector_->waitFrames(1, std::chrono::seconds(2)) != nullptr;
  }
  ASSERT_TRUE(framed);
  collector_->forget();
  client_.close(window);
  rt::ErrorRef error = ends->wait();
  ASSERT_TRUE(error) << "the stream did not end";
  RecordProperty("error", error->description());
  EXPECT_FALSE(stream->isRunning());
}

// System audio whose start completes only when the test says: the stream's start stays under
// way meanwhile, with its PipeWire stream already receiving.
class HeldAudio final : public sc::SystemAudioSource,
                        public sc::SystemAudioCapture,
                        public std::enable_shared_from_this<HeldAudio> {
 public:
  std::shared_ptr<sc::SystemAudioCapture> makeCapture(
      const sc::StreamConfiguration&, std::function<void(media::SampleBufferRef)>) override {
    return shared_from_this();
  }
  void start(WithoutServer, std::function<void(rt::ErrorRef)> completion) override {
    std::lock_guard lock(mutex_);
    completion_ = std::move(completion);
  }
  void stop() override {}
  void release() {
    std::function<void(rt::ErrorRef)> completion;
    {
      std::lock_guard lock(mutex_);
      completion = std::move(completion_);
    }
    if (completion) completion(nullptr);
  }

 private:
  std::mutex mutex_;
  std::function<void(rt::ErrorRef)> completion_;
};

TEST_F(WaylandWindowFrames, AStillWindowsPictureThatCameDuringTheStartIsPassedOnOnceItIsTold) {
  const std::uint32_t window = client_.open({"still window", kAppId, 320, 200, 8});
  auto audio = std::make_shared<HeldAudio>();
  auto config = std::make_shared<sc::StreamConfiguration>();
  config->width = 320;
  config->height = 200;
  config->capturesAudio = true;
  config->showsCursor = false;  // a pointer drawn anew would make a second frame
  auto stream = WaylandStream::make(desktop_, grantWindow(79, "still window", 320, 200), config,
                                    nullptr, audio);
  auto queue = dispatch::makeSerialQueue("test.frames");
  stream->addStreamOutput(collector_, sc::kStreamOutputScreen, queue);
  stream->addStreamOutput(collector_, sc::kStreamOutputAudio, queue);
  auto started = std::async(std::launch::async, [&] { return start(*stream); });

  // The compositor's picture of the window reaches the PipeWire stream while the start waits
  // for the audio (painted again while none has: a first picture can be lost on a loaded
  // machine, see above). Nothing is passed on before the start is told.
  const auto pictured = [&] { return stream->health().snapshot().sourceChanges > 0; };
  bool heard = scm::test::eventually(pictured, std::chrono::seconds(2));
  for (std::uint64_t paint = 2; !heard && paint <= 4; ++paint) {
    client_.paintFrame(window, paint);
    heard = scm::test::eventually(pictured, std::chrono::seconds(2));
  }
  ASSERT_TRUE(heard) << "the compositor sent no picture";
  // Half a second for the picture to be read and reach the stream's outputs if it were passed
  // on (or dropped) before the start is told.
  EXPECT_EQ(collector_->waitFrames(1, std::chrono::milliseconds(500)), nullptr)
      << "a frame came before the start was told";
  audio->release();
  auto result = started.get();
  ASSERT_TRUE(result && !*result) << (result && *result ? (*result)->description() : "");

  // No new paint: the picture from the start is the frame.
  auto first =
      collector_->waitFor([](const Shot& s) { return mismatches(s, 0, 0, 8, 320, 200) == 0; });
  EXPECT_TRUE(first) << "the window's picture from the start never came";
  stop(*stream);
}

class PickedFilter final : public sc::ContentSharingPickerObserver {
 public:
  void contentSharingPickerDidUpdate(sc::ContentSharingPicker&, const sc::ContentFilterRef& filter,
                                     const sc::StreamRef&) override {
    picked.callback()(filter);
  }
  void contentSharingPickerDidCancel(sc::ContentSharingPicker&, const sc::StreamRef&) override {}
  void contentSharingPickerStartDidFail(const rt::ErrorRef&) override {}
  scm::test::Probe<sc::ContentFilterRef> picked;
};

TEST_F(WaylandWindowFrames, AWindowPickedInTheDialogIsListedAndStartsWithoutASecondDialog) {
  const std::uint32_t window = client_.open({"picked window", kAppId, 320, 200, 7});
  auto picker = makePicker(desktop_);
  auto observer = std::make_shared<PickedFilter>();
  picker->addObserver(observer);
  picker->setActive(true);
  session_.answerDialog(true, 0, harness::DialogPage::window);
  auto call = observer->picked.wait();
  ASSERT_TRUE(call) << "the picker gave no filter";
  sc::ContentFilterRef filter = std::get<0>(call->arguments);
  ASSERT_EQ(filter->kind(), sc::ContentFilter::Kind::window);
  picker->setActive(false);
  // Granted, it is listed; its stream starts from the token, with no dialog to answer.
  auto granted = desktop_->tokens->find(RestoreTokens::windowKey(filter->windowID()));
  ASSERT_TRUE(granted);
  auto stream = makeStream(320, 200, nullptr, filter);
  auto started = start(*stream);
  ASSERT_TRUE(started && !*started) << (started && *started ? (*started)->description() : "");
  EXPECT_TRUE(
      collector_->waitFor([](const Shot& s) { return mismatches(s, 0, 0, 7, 320, 200) == 0; },
                          [&] { client_.paintFrame(window, 0); }))
      << "the picked window's frames are not its pattern";
  stop(*stream);
}

}  // namespace
}  // namespace scm::wayland::test
