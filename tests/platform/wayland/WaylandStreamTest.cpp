// Wayland streams against a real headless GNOME session: frames of the monitor at the
// configured size, a stop that gives the dialog up, faults through the delegate, and start/stop
// cycles that leave nothing behind.
#include <dirent.h>

#include <filesystem>

#include "CaptureModule/platform/media/PixelBuffer.h"
#include "tests/platform/wayland/WaylandFixture.h"

namespace scm::wayland::test {
namespace {

using namespace std::chrono_literals;

std::size_t countEntries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

bool opaque(const media::PixelBuffer& frame) {
  const auto* bytes = static_cast<const std::uint8_t*>(frame.baseAddress());
  for (std::size_t y = 0; y < frame.height(); y += 37)
    for (std::size_t x = 0; x < frame.width(); x += 41)
      if (bytes[y * frame.bytesPerRow() + x * 4 + 3] != 0xFF) return false;
  return true;
}

struct SizeCase {
  const char* name;
  int width, height;
};
class WaylandStreamSize : public WaylandTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(WaylandStreamSize, MonitorFramesComeAtTheConfiguredSizeWithOpaqueAlpha) {
  grantMonitor();
  auto stream = makeStream(GetParam().width, GetParam().height);
  auto began = std::chrono::steady_clock::now();
  auto started = start(*stream);
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started) << (*started)->description();
  auto frame = collector_->waitFrames(1);
  ASSERT_TRUE(frame);
  RecordProperty("first_frame_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began)
                                    .count()));
  auto pixels = frame->imageBuffer();
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width(), std::size_t(GetParam().width));
  EXPECT_EQ(pixels->height(), std::size_t(GetParam().height));
  EXPECT_TRUE(opaque(*pixels));
  collector_->forget();
  frame.reset();
  ASSERT_TRUE(stop(*stream));
  // Each frame handed on came from a buffer of the compositor, counted as a change; the worker
  // is idle once stopped.
  const auto health = stream->health().snapshot();
  EXPECT_EQ(health.framesHandedOver, stream->framesDelivered());
  EXPECT_GE(health.sourceChanges, health.framesHandedOver);
  EXPECT_GE(health.framesProduced(), health.framesHandedOver);
  EXPECT_EQ(health.busyFor, std::chrono::nanoseconds(0));
  // The token the portal answered is kept for the next start.
  EXPECT_TRUE(desktop_->tokens->find(RestoreTokens::displayKey(monitor().id)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WaylandStreamSize,
                         testing::Values(SizeCase{"OneToOne", 1280, 720},
                                         SizeCase{"Scaled", 640, 360}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaylandTest, AStopDuringTheDialogGivesItUpAndTheStartFails) {
  auto stream = makeStream(640, 360);
  scm::test::Probe<rt::ErrorRef> started;
  stream->startCapture(started.callback());
  // No token: the dialog is up (or on its way) until the stop gives it up.
  ASSERT_TRUE(scm::test::eventually([&] { return session_.pid(Component::portalBackend) > 0; }));
  auto stopped = stop(*stream);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  auto call = started.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(isCode(std::get<0>(call->arguments), kErrorCancelled))
      << (std::get<0>(call->arguments) ? std::get<0>(call->arguments)->description() : "started");
}

TEST_F(WaylandTest, ATokenThePortalDoesNotKnowIsDroppedAndTheDialogAsksAgain) {
  // A well-formed token the portal never gave: it shows its dialog instead.
  const std::string unknown = "00000000-0000-4000-8000-00000000dead";
  desktop_->tokens->put({RestoreTokens::displayKey(monitor().id), unknown, 0, 0, ""});
  auto stream = makeStream(640, 360);
  scm::test::Probe<rt::ErrorRef> started;
  stream->startCapture(started.callback());
  session_.answerDialog(true);
  auto call = started.wait();
  ASSERT_TRUE(call);
  ASSERT_FALSE(std::get<0>(call->arguments)) << std::get<0>(call->arguments)->description();
  EXPECT_TRUE(collector_->waitFrames(1));
  auto kept = desktop_->tokens->find(RestoreTokens::displayKey(monitor().id));
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->token, unknown);
  collector_->forget();
  stop(*stream);
}

struct FaultCase {
  const char* name;
  Component component;
};
class WaylandStreamFault : public WaylandTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(WaylandStreamFault, AKilledComponentEndsTheStreamThroughTheDelegate) {
  grantMonitor();
  auto ends = std::make_shared<Ends>();
  auto stream = makeStream(640, 360, ends);
  auto started = start(*stream);
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started) << (*started)->description();
  ASSERT_TRUE(collector_->waitFrames(1));
  session_.kill(GetParam().component);
  rt::ErrorRef error = ends->wait();
  ASSERT_TRUE(error) << "the stream did not end";
  RecordProperty("error", error->description());
  EXPECT_FALSE(stream->isRunning());
  // Later calls fail within their bound.
  auto again = start(*stream);
  ASSERT_TRUE(again) << "a start after the fault did not complete";
  EXPECT_TRUE(*again);
  EXPECT_EQ(ends->count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Components, WaylandStreamFault,
                         testing::Values(FaultCase{"Compositor", Component::compositor},
                                         FaultCase{"Portal", Component::portal},
                                         FaultCase{"PortalBackend", Component::portalBackend},
                                         FaultCase{"PipeWire", Component::pipewire}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaylandTest, FiftyStartStopCyclesLeaveNothingBehind) {
  grantMonitor();
  auto stream = makeStream(320, 180);
  // One cycle first: the bus, the pool and PipeWire's own threads exist from then on.
  ASSERT_FALSE(*start(*stream));
  ASSERT_TRUE(collector_->waitFrames(1));
  ASSERT_TRUE(stop(*stream));
  collector_->forget();
  const std::size_t fds = countEntries("/proc/self/fd");
  const std::size_t threads = countEntries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    auto started = start(*stream);
    ASSERT_TRUE(started) << "cycle " << i;
    ASSERT_FALSE(*started) << "cycle " << i << ": " << (*started)->description();
    auto stopped = stop(*stream);
    ASSERT_TRUE(stopped) << "cycle " << i;
  }
  collector_->forget();
  // What the last stop released may still be on its way to the pool.
  EXPECT_TRUE(scm::test::eventually([&] { return countEntries("/proc/self/fd") <= fds; }))
      << countEntries("/proc/self/fd") << " fds, " << fds << " before";
  EXPECT_TRUE(scm::test::eventually([&] { return countEntries("/proc/self/task") <= threads; }))
      << countEntries("/proc/self/task") << " threads, " << threads << " before";
}

}  // namespace
}  // namespace scm::wayland::test
