/*
 * Brings up a private X server, a test client and a backend connection for each test, and turns
 * the stream's callbacks into calls that wait at most kBound. Tests build a filter and a
 * configuration, pass both to start(), and read frames from the returned RunningStream. The pixel
 * helpers then compare those frames with the pattern the client painted.
 */
#include "tests/platform/x11stream/X11StreamFixture.h"

#include <signal.h>

#include <future>
#include <sstream>

namespace scm::x11::test {

void X11StreamTest::SetUp() {
  // A server that cannot be started fails the test with the harness's reason.
  try {
    // The client and the connection both need a running server, so it comes first.
    server_ = std::make_unique<harness::XServer>(serverOptions());
    client_ = std::make_unique<harness::TestClient>(*server_);
    connection_ = XConnection::open(server_->display());
  } catch (const std::exception& failure) {
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
    // therefore may meet null members.
    FAIL() << "The X server for this test could not be started: " << failure.what();
  }
}

void X11StreamTest::TearDown() {
  // Reverse order of SetUp: whatever talks to the server goes before the server itself.
  connection_.reset();
  client_.reset();
  server_.reset();
}

MonitorInfo X11StreamTest::monitor(const std::string& name) const {
  for (const MonitorInfo& monitor : queryMonitors(*connection_))
    if (monitor.name == name) return monitor;
  // Non-fatal, so the caller goes on with a default MonitorInfo.
  ADD_FAILURE() << "no monitor " << name;
  return {};
}

std::string X11StreamTest::applicationOf(std::uint32_t window) const {
  for (const WindowInfo& info : queryWindows(*connection_))
    if (info.id == window) return applicationIdentifier(info);
  ADD_FAILURE() << "window " << window << " is not listed";
  return {};
}

sc::ContentFilterRef X11StreamTest::displayFilter(std::uint32_t monitorID) {
  return std::make_shared<sc::ContentFilter>(sc::ContentFilter::Kind::display, monitorID, 0, false,
                                             std::set<std::string>{}, std::set<std::uint32_t>{});
}

sc::ContentFilterRef X11StreamTest::windowFilter(std::uint32_t window) {
  return std::make_shared<sc::ContentFilter>(sc::ContentFilter::Kind::window, 0, window, false,
                                             std::set<std::string>{}, std::set<std::uint32_t>{});
}

sc::ContentFilterRef X11StreamTest::applicationFilter(std::uint32_t monitorID,
                                                      std::string application) {
  return std::make_shared<sc::ContentFilter>(sc::ContentFilter::Kind::display, monitorID, 0, true,
                                             std::set<std::string>{std::move(application)},
                                             std::set<std::uint32_t>{});
}

std::shared_ptr<sc::StreamConfiguration> X11StreamTest::configuration(int width, int height,
                                                                      int fps, bool cursor) {
  auto config = std::make_shared<sc::StreamConfiguration>();
  config->width = width;
  config->height = height;
  // One frame's duration as a fraction: fps 30 gives 1/30 s.
  config->minimumFrameInterval = media::makeTime(1, fps);
  config->showsCursor = cursor;
  // Collector retains two samples, three for a moment while it adds one, which stays below this
  // depth.
  config->queueDepth = 4;
  return config;
}

rt::ErrorRef X11StreamTest::startStream(X11Stream& stream) {
  // Shared with the callback, because a completion that arrives after the timeout still needs a
  // live promise to set.
  auto done = std::make_shared<std::promise<rt::ErrorRef>>();
  stream.startCapture([done](rt::ErrorRef error) { done->set_value(std::move(error)); });
  auto result = done->get_future();
  if (result.wait_for(kBound) != std::future_status::ready)
    return rt::makeError("Test", 0, "the start did not complete");
  return result.get();
}

bool X11StreamTest::stopStream(X11Stream& stream) {
  auto done = std::make_shared<std::promise<rt::ErrorRef>>();
  stream.stopCapture([done](rt::ErrorRef error) { done->set_value(std::move(error)); });
  auto result = done->get_future();
  // The readiness check must come first: get() on an unfinished stop would block without a bound.
  return result.wait_for(kBound) == std::future_status::ready && !result.get();
}

RunningStream X11StreamTest::start(sc::ContentFilterRef filter,
                                   sc::StreamConfigurationRef configuration) {
  RunningStream run;
  run.stream = X11Stream::make(connection_, std::move(filter), std::move(configuration),
                               run.delegate, nullptr);
  // Added before the start so that the first frame already has a receiver.
  EXPECT_EQ(run.stream->addStreamOutput(run.output, sc::kStreamOutputScreen,
                                        dispatch::makeSerialQueue("x11stream.test")),
            nullptr);
  auto error = startStream(*run.stream);
  EXPECT_EQ(error, nullptr) << (error ? error->description() : "");
  return run;
}

// Runs when the test's scope ends, hence before TearDown, which needs a server that answers.
ContinueOnExit::~ContinueOnExit() { ::kill(pid, SIGCONT); }

Bgra pixelAt(const media::PixelBuffer& frame, int x, int y) {
  // Rows are bytesPerRow apart, which may exceed width * 4. With 1280 bytes per row, pixel (5, 3)
  // starts at 3 * 1280 + 20 = 3860. The caller keeps x and y inside the frame.
  const std::uint8_t* p = frame.baseAddress() + static_cast<std::size_t>(y) * frame.bytesPerRow() +
                          static_cast<std::size_t>(x) * 4;
  return Bgra{p[0], p[1], p[2], p[3]};
}

std::size_t patternMismatches(const media::PixelBuffer& frame, int fx, int fy, int width,
                              int height, std::uint32_t pattern, std::string* first) {
  std::size_t mismatches = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (harness::pattern::inMark(x, y)) continue;
      Bgra got = pixelAt(frame, fx + x, fy + y);
      Bgra want = harness::pattern::fieldPixel(pattern, x, y);
      if (got == want) continue;
      // Counts even when `first` is null; without a mismatch *first stays untouched.
      if (mismatches++ == 0 && first) {
        std::ostringstream text;
        text << "window pixel (" << x << ", " << y << ") is " << int(got.b) << "," << int(got.g)
             << "," << int(got.r) << "," << int(got.a) << " instead of " << int(want.b) << ","
             << int(want.g) << "," << int(want.r) << "," << int(want.a);
        *first = text.str();
      }
    }
  return mismatches;
}

bool allPixels(const media::PixelBuffer& frame, int x, int y, int width, int height, Bgra colour) {
  // The far edges are exclusive: x 10 and width 3 check columns 10 to 12. An empty rectangle
  // yields true.
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column)
      if (!(pixelAt(frame, column, row) == colour)) return false;
  return true;
}

}  // namespace scm::x11::test
