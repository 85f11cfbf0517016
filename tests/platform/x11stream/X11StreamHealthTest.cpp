// What an X11 stream tells of its own health (Stream::health()) while it captures a private X
// server: a still screen changes nothing, painting counts its changes and frames, held buffers
// and a slow pace count their drops, and a server that stops answering shows as a busy worker.

#include <signal.h>

#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

using namespace std::chrono_literals;
using scm::test::eventually;

sc::StreamHealth::Snapshot healthOf(const X11Stream& stream) { return stream.health().snapshot(); }

// How far the stream's count of the client's paints may stray from the client's own over a
// stretch: paints heard but not yet answered for at either end, and the few a busy machine
// folds together.
std::uint64_t paintSlack(std::uint64_t paints) { return 8 + paints / 10; }

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Waits until the stream has looked `looks` more times and found nothing changed.
bool waitLooks(const X11Stream& stream, std::uint64_t looks) {
  const std::uint64_t from = stream.framesUnchanged();
  return eventually([&] { return stream.framesUnchanged() >= from + looks; });
}

TEST_F(X11StreamTest, AStillScreenCountsNoChangeAndPaintingCountsEachFrame) {
  client().open({.title = "Still", .x = 1300, .y = 10, .width = 200, .height = 150});
  const MonitorInfo right = monitor("right");
  // With the cursor: the looks ask where the pointer is now and then, which changes nothing.
  RunningStream run =
      start(displayFilter(right.id), configuration(right.width, right.height, 60, true));
  ASSERT_TRUE(run.output->waitFrames(1));
  ASSERT_TRUE(waitLooks(*run.stream, 10));  // the desktop has settled
  const auto settled = healthOf(*run.stream);
  EXPECT_GE(settled.sourceChanges, settled.framesHandedOver);
  // Two seconds of looks (two of them asking for the pointer) find nothing.
  ASSERT_TRUE(waitLooks(*run.stream, 20));
  const auto still = healthOf(*run.stream);
  EXPECT_EQ(still.sourceChanges, settled.sourceChanges);
  EXPECT_EQ(still.framesHandedOver, settled.framesHandedOver);
  EXPECT_EQ(still.framesProduced(), settled.framesProduced());

  client().animate(30);
  ASSERT_TRUE(run.output->waitFrames(run.output->frames() + 10));
  const auto painting = healthOf(*run.stream);
  EXPECT_GE(painting.sourceChanges, settled.sourceChanges + 10);
  EXPECT_GE(painting.framesHandedOver, settled.framesHandedOver + 10);
  // Every frame handed over came from a change the stream counted.
  EXPECT_GE(painting.sourceChanges, painting.framesHandedOver);
  EXPECT_TRUE(stopStream(*run.stream));
  EXPECT_EQ(healthOf(*run.stream).framesHandedOver, run.stream->framesDelivered());
  EXPECT_EQ(healthOf(*run.stream).busyFor, 0ns);
}

// Keeps every frame it gets, as a host that never lets go would; says it is done with each
// when `consumes` (as the engine does once a frame reached the host or was dropped).
class Holder final : public sc::StreamOutput {
 public:
  explicit Holder(bool consumes) : consumes_(consumes) {}
  void streamDidOutputSampleBuffer(const sc::StreamRef& stream,
                                   const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    if (type != sc::kStreamOutputScreen) return;
    std::lock_guard lock(mutex_);
    held_.push_back(sample);
    if (consumes_) stream->health().noteFrameConsumed();
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  const bool consumes_;
  std::mutex mutex_;
  std::vector<media::SampleBufferRef> held_;
};

struct HeldCase {
  const char* name;
  bool consumerDone;  // the consumer says it is done with each frame it holds
};

class X11StreamHeldBuffersTest : public X11StreamTest,
                                 public ::testing::WithParamInterface<HeldCase> {};

TEST_P(X11StreamHeldBuffersTest, ChangesThatFindEveryBufferHeldCountAsDrops) {
  client().open({.title = "Busy", .x = 40, .y = 40, .width = 320, .height = 240});
  client().animate(30);
  const MonitorInfo left = monitor("left");
  auto holder = std::make_shared<Holder>(GetParam().consumerDone);
  auto stream = X11Stream::make(connection(), displayFilter(left.id), configuration(320, 180, 30),
                                nullptr, nullptr);
  ASSERT_EQ(stream->addStreamOutput(holder, sc::kStreamOutputScreen,
                                    dispatch::makeSerialQueue("x11stream.held")),
            nullptr);
  ASSERT_EQ(startStream(*stream), nullptr);
  auto drops = [&] {
    const auto h = healthOf(*stream);
    return h.droppedNoFreeBuffer + h.droppedHostTooSlow;
  };
  ASSERT_TRUE(eventually([&] { return drops() >= 3; }));
  const auto held = healthOf(*stream);
  EXPECT_EQ(held.framesHandedOver, 4u) << "the pool's four buffers, then nothing";
  // A consumer that is done with its frames but keeps the buffers is not behind (but for a
  // look that came before the last frame reached it); one that is not done is.
  if (GetParam().consumerDone)
    EXPECT_GE(held.droppedNoFreeBuffer, 2u);
  else
    EXPECT_EQ(held.droppedNoFreeBuffer, 0u);
  EXPECT_GT(held.sourceChanges, held.framesHandedOver) << "the waiting changes still count";
  // From now on every paint is a frame the host never gets: each counts as one drop. (Both
  // counts are taken together: the client paints on while the checks above run.)
  const std::uint64_t dropsFrom = drops();
  const std::uint64_t paintedFrom = client().framesPainted();
  ASSERT_TRUE(client().waitForFrame(paintedFrom + 30));
  const std::uint64_t painted = client().framesPainted() - paintedFrom;
  EXPECT_TRUE(eventually([&] { return drops() - dropsFrom + paintSlack(painted) >= painted; }))
      << drops() - dropsFrom << " drops for " << painted << " paints";
  EXPECT_LE(distance(drops() - dropsFrom, client().framesPainted() - paintedFrom),
            paintSlack(painted));
  EXPECT_EQ(healthOf(*stream).framesHandedOver, 4u);
  holder->release();
  ASSERT_TRUE(eventually([&] { return healthOf(*stream).framesHandedOver > 4; }));
  holder->release();
  EXPECT_TRUE(stopStream(*stream));
}

INSTANTIATE_TEST_SUITE_P(Consumers, X11StreamHeldBuffersTest,
                         ::testing::Values(HeldCase{"consumerDone", true},
                                           HeldCase{"consumerBehind", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11StreamTest, APaceSlowerThanThePaintsCountsTheLooksItPutOff) {
  client().open({.title = "Fast", .x = 40, .y = 40, .width = 320, .height = 240});
  client().animate(60);
  const MonitorInfo left = monitor("left");
  RunningStream run = start(displayFilter(left.id), configuration(320, 180, 10));
  ASSERT_TRUE(run.output->waitFrames(8));
  const auto h = healthOf(*run.stream);
  RecordProperty("handed_over", std::to_string(h.framesHandedOver));
  RecordProperty("paced", std::to_string(h.droppedPace));
  RecordProperty("changes", std::to_string(h.sourceChanges));
  // Each paint that comes within a tenth of a second of a frame waits for the next one.
  EXPECT_GE(h.droppedPace, 3u);
  EXPECT_EQ(h.framesProduced(),
            h.framesHandedOver + h.droppedPace + h.droppedNoFreeBuffer + h.droppedHostTooSlow);
  // Over the next second: of the paints, one a frame went out, every other one was folded
  // into the frame after it and counts as paced.
  const std::uint64_t paintedFrom = client().framesPainted();
  ASSERT_TRUE(run.output->waitFrames(run.output->frames() + 10));
  const auto after = healthOf(*run.stream);
  const std::uint64_t painted = client().framesPainted() - paintedFrom;
  const std::uint64_t frames = after.framesHandedOver - h.framesHandedOver;
  const std::uint64_t paced = after.droppedPace - h.droppedPace;
  RecordProperty("window_paints", std::to_string(painted));
  RecordProperty("window_frames", std::to_string(frames));
  RecordProperty("window_paced", std::to_string(paced));
  ASSERT_GT(painted, frames);
  EXPECT_LE(distance(paced, painted - frames), paintSlack(painted))
      << paced << " paced for " << painted << " paints and " << frames << " frames";
  EXPECT_GE(after.sourceChanges - h.sourceChanges + paintSlack(painted), painted)
      << "each paint counts as a change";
  EXPECT_TRUE(stopStream(*run.stream));
}

TEST_F(X11StreamTest, AServerThatStopsAnsweringShowsAsABusyWorkerUntilItAnswersAgain) {
  client().open({.title = "Frozen", .x = 40, .y = 40, .width = 320, .height = 240});
  client().animate(30);
  const MonitorInfo left = monitor("left");
  RunningStream run = start(displayFilter(left.id), configuration(320, 180, 30, true));
  ASSERT_TRUE(run.output->waitFrames(2));
  {
    ASSERT_EQ(::kill(server().serverPid(), SIGSTOP), 0);
    ContinueOnExit resume{server().serverPid()};
    // The next look that asks the server anything (a paint's read, or the pointer's recheck
    // within a second) waits for it. Continued well inside the reply limit.
    EXPECT_TRUE(
        eventually([&] { return healthOf(*run.stream).busyFor >= 300ms; }, kReplyTimeout - 500ms))
        << "no look waits for the stopped server";
  }
  ASSERT_TRUE(eventually([&] { return healthOf(*run.stream).busyFor < 300ms; }));
  const std::size_t frames = run.output->frames();
  ASSERT_TRUE(run.output->waitFrames(frames + 5)) << "frames did not come back";
  EXPECT_EQ(run.delegate->probe.count(), 0u) << "the stream ended";
  EXPECT_TRUE(stopStream(*run.stream));
}

}  // namespace
}  // namespace scm::x11::test
