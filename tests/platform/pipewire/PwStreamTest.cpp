// PwStream against a producer of our own on a private PipeWire server: what arrives, byte by
// byte, and how the stream ends.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "tests/platform/pipewire/PwTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

// Every pixel of a 1:1 frame equals the pattern's (alpha opaque), crop origin (cx, cy).
void expectPattern(const media::SampleBufferRef& sample, std::uint32_t pattern,
                   std::uint64_t number, int cx = 0, int cy = 0) {
  ASSERT_TRUE(sample);
  const auto& buffer = *sample->imageBuffer();
  int wrong = 0;
  for (int y = 0; y < static_cast<int>(buffer.height()); ++y)
    for (int x = 0; x < static_cast<int>(buffer.width()); ++x) {
      auto want = harness::pattern::pixel(pattern, harness::PaintMark{number, 0}, x + cx, y + cy);
      if (pixelOf(sample, x, y) != want && ++wrong <= 3)
        ADD_FAILURE() << "pixel " << x << "," << y << " differs";
    }
  EXPECT_EQ(wrong, 0);
}

// Each pixel order and memory type the stream takes arrives as the same BGRA bytes.
struct SourceKind {
  std::uint32_t format;
  bool memPtr;
  bool dmaBuf = false;
};
class PipeWireFormats : public PipeWireTest, public ::testing::WithParamInterface<SourceKind> {};

INSTANTIATE_TEST_SUITE_P(, PipeWireFormats,
                         ::testing::Values(SourceKind{SPA_VIDEO_FORMAT_BGRx, false},
                                           SourceKind{SPA_VIDEO_FORMAT_BGRA, false},
                                           SourceKind{SPA_VIDEO_FORMAT_RGBx, false},
                                           SourceKind{SPA_VIDEO_FORMAT_RGBA, false},
                                           SourceKind{SPA_VIDEO_FORMAT_BGRx, true},
                                           SourceKind{SPA_VIDEO_FORMAT_BGRA, false, true}));

TEST_P(PipeWireFormats, FramesArriveByteExactAtOneToOne) {
  ProducerOptions producer;
  producer.format = GetParam().format;
  producer.memPtr = GetParam().memPtr;
  producer.dmaBuf = GetParam().dmaBuf;
  startProducer(producer);
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->sourceWidth(), 320);
  EXPECT_EQ(stream->sourceHeight(), 240);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto sample = pushAndWait(ProducedFrame::numbered(n), n);
    ASSERT_TRUE(sample) << "empty " << stream->emptyBuffersDropped() << " corrupted "
                        << stream->corruptedBuffersDropped() << " rejected "
                        << stream->buffersRejected() << " replaced " << stream->buffersReplaced()
                        << " received " << stream->picturesReceived() << " delivered "
                        << stream->framesDelivered() << " skipped " << stream->framesSkipped();
    EXPECT_EQ(sample->imageBuffer()->width(), 320u);
    EXPECT_EQ(sample->imageBuffer()->height(), 240u);
    EXPECT_EQ(sample->presentationTimeStamp().timescale, 1000000000);
    expectPattern(sample, producer_->options().pattern, n);
  }
  stream->stop();
  EXPECT_EQ(stream->framesDelivered(), 3u);
}

ProducedFrame cropped(std::uint64_t n, wayland::Region crop) {
  auto frame = ProducedFrame::numbered(n);
  frame.crop = crop;
  return frame;
}

TEST_F(PipeWireTest, ScaledToTheConfiguredSizeWithBlackBars) {
  startProducer();  // 320 × 240 into 200 × 200: 200 × 150 at y 25
  auto options = streamOptions();
  options.width = 200;
  options.height = 200;
  auto stream = open(options);
  ASSERT_TRUE(stream);
  auto sample = pushAndWait(ProducedFrame::numbered(7), 1);
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->imageBuffer()->width(), 200u);
  ASSERT_EQ(sample->imageBuffer()->height(), 200u);
  const harness::Bgra black{0, 0, 0, 0xFF};
  for (int x = 0; x < 200; x += 7) {
    EXPECT_EQ(pixelOf(sample, x, 0), black);
    EXPECT_EQ(pixelOf(sample, x, 24), black);
    EXPECT_EQ(pixelOf(sample, x, 175), black);
    EXPECT_EQ(pixelOf(sample, x, 199), black);
  }
  // Inside, each pixel is near the pattern's pixel it was scaled from (the texture blurs).
  const double scale = 200.0 / 320;
  double total = 0;
  int n = 0;
  for (int y = 30; y < 170; y += 5)
    for (int x = 4; x < 196; x += 5) {
      auto got = pixelOf(sample, x, y);
      auto want =
          harness::pattern::fieldPixel(producer_->options().pattern, static_cast<int>(x / scale),
                                       static_cast<int>((y - 25) / scale));
      if (harness::pattern::inMark(static_cast<int>(x / scale), static_cast<int>((y - 25) / scale)))
        continue;
      total += std::abs(got.b - want.b) + std::abs(got.g - want.g) + std::abs(got.r - want.r);
      EXPECT_EQ(got.a, 0xFF);
      ++n;
    }
  EXPECT_LT(total / (3 * n), 12.0);
  EXPECT_EQ(frameNumber(sample, scale, 0, 25), 7u);

  // The cursor: at its scaled position, at its own size, so that it stays readable.
  auto frame = ProducedFrame::numbered(8);
  frame.cursor = ProducedFrame::Cursor{160, 120, true, true};
  sample = pushAndWait(frame, 2);
  ASSERT_TRUE(sample);
  const harness::Bgra cursorColour{kCursorBlue, kCursorGreen, kCursorRed, 0xFF};
  EXPECT_EQ(pixelOf(sample, 100, 100), cursorColour);  // (160 × 0.625, 25 + 120 × 0.625)
  EXPECT_EQ(pixelOf(sample, 115, 115), cursorColour);
  EXPECT_NE(pixelOf(sample, 116, 116), cursorColour);
}

// The source's size changes (a monitor resized): the stream agrees on the new format, and its
// frames follow (at the source's size) or are fitted anew (at a configured one).
class PipeWireResize : public PipeWireTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(, PipeWireResize, ::testing::Values(false, true));

TEST_P(PipeWireResize, ANewSourceSizeIsFollowed) {
  const bool configured = GetParam();
  startProducer();
  auto options = streamOptions();
  if (configured) {
    options.width = 320;
    options.height = 240;
  }
  auto stream = open(options);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(pushAndWait(ProducedFrame::numbered(1), 1));
  producer_->resize(160, 200);
  ASSERT_TRUE(eventually([&] { return producer_->negotiatedWidth() == 160; }));
  const double scale = configured ? 1.2 : 1.0;  // 160 × 200 into 320 × 240: 192 × 240 at x 64
  const int x = configured ? 64 : 0;
  auto second = [&](const media::SampleBufferRef& s) { return frameNumber(s, scale, x) == 2u; };
  // Again until it comes: the producer may send into its new buffers before the link has
  // taken them, and PipeWire then drops the buffer.
  ASSERT_TRUE(eventually([&] {
    producer_->push(ProducedFrame::numbered(2));
    return frames_.waitFor(second, 50ms) != nullptr;
  })) << "rejected "
      << stream->buffersRejected() << ", received " << stream->picturesReceived();
  auto sample = frames_.waitFor(second);
  ASSERT_TRUE(sample);
  EXPECT_EQ(stream->sourceWidth(), 160);
  EXPECT_EQ(stream->sourceHeight(), 200);
  if (!configured) {
    EXPECT_EQ(sample->imageBuffer()->width(), 160u);
    EXPECT_EQ(sample->imageBuffer()->height(), 200u);
    expectPattern(sample, producer_->options().pattern, 2);
    return;
  }
  EXPECT_EQ(sample->imageBuffer()->width(), 320u);
  const harness::Bgra black{0, 0, 0, 0xFF};
  EXPECT_EQ(pixelOf(sample, 63, 100), black);
  EXPECT_EQ(pixelOf(sample, 256, 100), black);
  EXPECT_NE(pixelOf(sample, 64, 100), black);
  EXPECT_NE(pixelOf(sample, 255, 100), black);
}

TEST_F(PipeWireTest, CropIsFollowedAndOneOutsideTheBufferRejectsIt) {
  startProducer();
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  auto first = pushAndWait(cropped(1, {10, 20, 100, 80}), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->imageBuffer()->width(), 100u);
  EXPECT_EQ(first->imageBuffer()->height(), 80u);
  expectPattern(first, producer_->options().pattern, 1, 10, 20);
  auto second = pushAndWait(cropped(2, {120, 100, 200, 140}), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->imageBuffer()->width(), 200u);
  EXPECT_EQ(second->imageBuffer()->height(), 140u);
  expectPattern(second, producer_->options().pattern, 2, 120, 100);
  ASSERT_TRUE(producer_->push(cropped(3, {300, 200, 100, 100})));
  EXPECT_TRUE(eventually([&] { return stream->buffersRejected() == 1; }));
  auto fourth = pushAndWait(ProducedFrame::numbered(4), 3);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->imageBuffer()->width(), 320u);
  expectPattern(fourth, producer_->options().pattern, 4);
}

// The cursor of the metadata, drawn where it says, over a cropped and a plain picture.
TEST_F(PipeWireTest, CursorIsDrawnAtItsPositionAndHiddenWhenThePointerLeaves) {
  startProducer();
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  const harness::Bgra cursorColour{kCursorBlue, kCursorGreen, kCursorRed, 0xFF};
  auto frame = ProducedFrame::numbered(1);
  frame.cursor = ProducedFrame::Cursor{100, 50, true, true};
  auto sample = pushAndWait(frame, 1);
  ASSERT_TRUE(sample);
  EXPECT_EQ(pixelOf(sample, 100, 50), cursorColour);
  EXPECT_EQ(pixelOf(sample, 115, 65), cursorColour);
  EXPECT_NE(pixelOf(sample, 116, 66), cursorColour);
  EXPECT_NE(pixelOf(sample, 99, 49), cursorColour);

  frame = cropped(2, {50, 20, 200, 150});  // the bitmap stays; only the position comes
  frame.cursor = ProducedFrame::Cursor{60, 30, true, false};
  sample = pushAndWait(frame, 2);
  ASSERT_TRUE(sample);
  EXPECT_EQ(pixelOf(sample, 10, 10), cursorColour);
  EXPECT_EQ(pixelOf(sample, 25, 25), cursorColour);
  EXPECT_EQ(pixelOf(sample, 9, 9),
            harness::pattern::pixel(producer_->options().pattern, {2, 0}, 59, 29));

  frame = ProducedFrame::numbered(3);
  frame.cursor = ProducedFrame::Cursor{0, 0, false, false};
  sample = pushAndWait(frame, 3);
  ASSERT_TRUE(sample);
  expectPattern(sample, producer_->options().pattern, 3);
}

// A metadata-only buffer that moves the cursor gives a frame of the same picture with the
// cursor moved (and the picture where it was, restored); one that leaves it alone gives none.
TEST_F(PipeWireTest, CursorMoveWithoutAPictureRedrawsTheLastFrame) {
  startProducer();
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  const harness::Bgra cursorColour{kCursorBlue, kCursorGreen, kCursorRed, 0xFF};
  const auto pattern = producer_->options().pattern;
  auto frame = cropped(1, {0, 0, 240, 180});
  frame.cursor = ProducedFrame::Cursor{100, 50, true, true};
  ASSERT_TRUE(pushAndWait(frame, 1));
  for (int n = 0; n < 3; ++n) {  // with the last frame held by the host, and without
    auto move = ProducedFrame::numbered(99);
    move.empty = true;
    move.cursor = ProducedFrame::Cursor{150 + n * 20, 120, true, false};
    auto sample = pushAndWait(move, 2 + static_cast<std::size_t>(n));
    ASSERT_TRUE(sample);
    EXPECT_EQ(pixelOf(sample, 150 + n * 20, 120), cursorColour);
    EXPECT_EQ(pixelOf(sample, 100, 50), harness::pattern::pixel(pattern, {1, 0}, 100, 50));
    EXPECT_EQ(frameNumber(sample), 1u);
    if (n == 1) frames_.release();
  }
  auto still = ProducedFrame::numbered(99);
  still.empty = true;
  still.cursor = ProducedFrame::Cursor{190, 120, true, false};
  ASSERT_TRUE(producer_->push(still));
  EXPECT_TRUE(eventually([&] { return stream->emptyBuffersDropped() == 4; }));
  auto gone = ProducedFrame::numbered(99);
  gone.empty = true;
  gone.cursor = ProducedFrame::Cursor{0, 0, false, false};
  auto sample = pushAndWait(gone, 5);
  ASSERT_TRUE(sample);
  EXPECT_EQ(frames_.count(), 5u);
  expectPattern(sample, pattern, 1);
}

TEST_F(PipeWireTest, NoCursorWhenTheStreamDoesNotShowIt) {
  startProducer();
  auto options = streamOptions();
  options.showsCursor = false;
  auto stream = open(options);
  ASSERT_TRUE(stream);
  auto frame = ProducedFrame::numbered(1);
  frame.cursor = ProducedFrame::Cursor{100, 50, true, true};
  auto sample = pushAndWait(frame, 1);
  expectPattern(sample, producer_->options().pattern, 1);
}

// Damage regions are gathered from every buffer taken since the last frame, those replaced
// unread included; a buffer without any, and the first frame, mean the whole picture.
TEST_F(PipeWireTest, DamageIsKeptPerFrame) {
  startProducer();
  auto options = streamOptions();
  // So that two buffers meet before one frame, even on a machine that stalls the test for a
  // few seconds between them.
  options.minimumFrameInterval = 5s;
  auto stream = open(options);
  ASSERT_TRUE(stream);
  auto damaged = [](std::uint64_t n, std::vector<wayland::Region> regions) {
    auto frame = ProducedFrame::numbered(n);
    frame.damage = std::move(regions);
    return frame;
  };
  ASSERT_TRUE(pushAndWait(damaged(1, {{0, 0, 10, 10}}), 1));
  EXPECT_FALSE(stream->lastFrameDamage());
  // Within the interval: the first waits, the second replaces it; one frame for both.
  // (Each once the stream has the one before: a producer may itself drop a buffer queued
  // before its graph ran.)
  ASSERT_TRUE(producer_->push(damaged(2, {{1, 2, 3, 4}})));
  ASSERT_TRUE(eventually([&] { return stream->picturesReceived() == 2; }));
  ASSERT_TRUE(producer_->push(damaged(3, {{5, 6, 7, 8}})));
  ASSERT_TRUE(
      frames_.waitFor([](const media::SampleBufferRef& s) { return frameNumber(s) == 3u; }));
  EXPECT_EQ(stream->buffersReplaced(), 1u);
  ASSERT_TRUE(stream->lastFrameDamage());
  EXPECT_EQ(*stream->lastFrameDamage(), (std::vector<wayland::Region>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
  ASSERT_TRUE(pushAndWait(ProducedFrame::numbered(4), frames_.count() + 1));
  EXPECT_FALSE(stream->lastFrameDamage());
}

TEST_F(PipeWireTest, EmptyAndCorruptedBuffersAreSkipped) {
  startProducer();
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(pushAndWait(ProducedFrame::numbered(1), 1));
  auto empty = ProducedFrame::numbered(2);
  empty.empty = true;
  auto header = ProducedFrame::numbered(3);
  header.headerCorrupted = true;
  auto chunk = ProducedFrame::numbered(4);
  chunk.chunkCorrupted = true;
  // One at a time: a producer that queues faster than its graph runs may drop one itself.
  ASSERT_TRUE(producer_->push(empty));
  EXPECT_TRUE(eventually([&] { return stream->emptyBuffersDropped() == 1; }));
  ASSERT_TRUE(producer_->push(header));
  EXPECT_TRUE(eventually([&] { return stream->corruptedBuffersDropped() == 1; }));
  ASSERT_TRUE(producer_->push(chunk));
  EXPECT_TRUE(eventually([&] { return stream->corruptedBuffersDropped() == 2; }));
  auto sample = pushAndWait(ProducedFrame::numbered(5), 2);
  ASSERT_TRUE(sample);
  EXPECT_EQ(frameNumber(sample), 5u);
  EXPECT_EQ(frames_.count(), 2u);
}

// Pictures that come faster than the interval allows wait for their turn, newer ones
// replacing them meanwhile; the newest is always delivered in the end.
TEST_F(PipeWireTest, MinimumFrameIntervalIsHonoured) {
  startProducer();
  auto options = streamOptions();
  options.minimumFrameInterval = 100ms;
  auto health = std::make_shared<sc::StreamHealth>();
  options.health = health;
  auto stream = open(options);
  ASSERT_TRUE(stream);
  static constexpr std::uint64_t kPushed = 30;
  for (std::uint64_t n = 1; n <= kPushed; ++n)
    ASSERT_TRUE(eventually([&] { return producer_->push(ProducedFrame::numbered(n)); }));
  ASSERT_TRUE(
      frames_.waitFor([](const media::SampleBufferRef& s) { return frameNumber(s) == kPushed; }));
  auto times = frames_.times();
  EXPECT_LT(times.size(), kPushed);
  // Every picture received was delivered or replaced by a newer one. (A producer that queues
  // faster than its graph runs may itself drop some before they reach the stream.)
  EXPECT_EQ(stream->framesDelivered() + stream->buffersReplaced(), stream->picturesReceived());
  EXPECT_LE(stream->picturesReceived(), kPushed);
  // Its health says the same: each picture a change, each one replaced folded by the pace.
  const auto counted = health->snapshot();
  EXPECT_EQ(counted.sourceChanges, stream->picturesReceived());
  EXPECT_EQ(counted.droppedPace, stream->buffersReplaced());
  EXPECT_EQ(counted.droppedNoFreeBuffer + counted.droppedHostTooSlow, 0u);
  // The worker is done with the last frame a moment after the test got it.
  EXPECT_TRUE(
      eventually([&] { return health->snapshot().busyFor == std::chrono::nanoseconds(0); }));
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], std::chrono::nanoseconds(100ms * 7 / 8).count());
}

// With every pool buffer held by the host the picture waits (counted as skipped once); once a
// buffer comes back it is delivered.
TEST_F(PipeWireTest, AllBuffersHeldSkipsUntilOneComesBack) {
  startProducer();
  auto options = streamOptions();
  options.queueDepth = 2;
  auto health = std::make_shared<sc::StreamHealth>();
  options.health = health;
  auto stream = open(options);
  ASSERT_TRUE(stream);
  frames_.holdAll(true);
  ASSERT_TRUE(pushAndWait(ProducedFrame::numbered(1), 1));
  ASSERT_TRUE(pushAndWait(ProducedFrame::numbered(2), 2));
  ASSERT_TRUE(producer_->push(ProducedFrame::numbered(3)));
  EXPECT_TRUE(eventually([&] { return stream->framesSkipped() == 1; }));
  EXPECT_EQ(frames_.count(), 2u);
  frames_.holdAll(false);
  frames_.release();
  auto sample = frames_.wait(3);
  ASSERT_TRUE(sample);
  EXPECT_EQ(frameNumber(sample), 3u);
  EXPECT_EQ(stream->framesSkipped(), 1u);
  // The waiting picture is one drop for want of a buffer, and not a paced one as well.
  const auto counted = health->snapshot();
  EXPECT_EQ(counted.droppedNoFreeBuffer + counted.droppedHostTooSlow, 1u);
  EXPECT_EQ(counted.droppedPace, 0u);
  EXPECT_EQ(counted.sourceChanges, 3u);
}

TEST_F(PipeWireTest, ProducerGoneEndsTheStreamOnce) {
  startProducer();
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(pushAndWait(ProducedFrame::numbered(1), 1));
  producer_->disconnect();
  auto error = frames_.waitFault();
  ASSERT_TRUE(error) << server_.log();
  EXPECT_EQ(error->domain(), wayland::kPipeWireErrorDomain);
  stream->stop();
  EXPECT_EQ(frames_.faults(), 1u);
  EXPECT_EQ(frames_.count(), 1u);
}

TEST_F(PipeWireTest, PipeWireKilledEndsTheStreamOnce) {
  startProducer();
  auto stream = open(streamOptions());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(pushAndWait(ProducedFrame::numbered(1), 1));
  server_.kill();
  auto error = frames_.waitFault();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), wayland::kPipeWireErrorDomain);
  EXPECT_EQ(error->code(), wayland::kPipeWireErrorLost) << error->description();
  stream->stop();
  stream->stop();  // idempotent
  EXPECT_EQ(frames_.faults(), 1u);
}

TEST_F(PipeWireTest, OpenFailsClearly) {
  startProducer();
  auto options = streamOptions();
  options.nodeId = producer_->nodeId() + 100000;  // no such node
  options.openBound = 5s;
  auto opened = openStream(options, frames_);
  ASSERT_FALSE(opened.stream);
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->domain(), wayland::kPipeWireErrorDomain);
  EXPECT_NE(opened.error->localizedDescription().find("test stream"), std::string::npos)
      << opened.error->description();

  options = streamOptions();
  ::close(options.remoteFd);
  options.remoteFd = -1;
  opened = openStream(options, frames_);
  ASSERT_FALSE(opened.stream);
  EXPECT_EQ(opened.error->code(), wayland::kPipeWireErrorConnect);
}

TEST_F(PipeWireTest, StopFromInsideTheFrameHandler) {
  startProducer();
  std::shared_ptr<wayland::PwStream> stream;
  std::atomic<int> calls{0};
  auto options = streamOptions();
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    std::shared_ptr<wayland::PwStream> stream;
  };
  auto result = std::make_shared<Result>();
  wayland::PwStream::open(
      options,
      [result, &calls](media::SampleBufferRef) {
        ++calls;
        std::shared_ptr<wayland::PwStream> s;
        {
          std::lock_guard lock(result->mutex);
          s = result->stream;
        }
        if (s) s->stop();
      },
      nullptr,
      [result](std::shared_ptr<wayland::PwStream> s, rt::ErrorRef) {
        std::lock_guard lock(result->mutex);
        result->stream = std::move(s);
        result->done.notify_all();
      });
  {
    std::unique_lock lock(result->mutex);
    ASSERT_TRUE(result->done.wait_for(lock, kWait, [&] { return result->stream != nullptr; }));
    stream = result->stream;
  }
  ASSERT_TRUE(producer_->waitStreaming());
  ASSERT_TRUE(producer_->push(ProducedFrame::numbered(1)));
  // Sent again while the stream has received none (a first buffer can be lost, see
  // pushAndWait); the handler's stop ends delivery at the first that arrives.
  for (int tries = 0; tries < 10 && !eventually([&] { return calls.load() == 1; }, 2s); ++tries)
    if (stream->picturesReceived() == 0) producer_->push(ProducedFrame::numbered(1));
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  producer_->push(ProducedFrame::numbered(2));
  stream->stop();
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard lock(result->mutex);
  result->stream.reset();  // the handler holds `result`, which held the stream
}

// Open descriptors but the producer's buffer memory (memfds it makes anew for each consumer
// it is linked to, and closes in its own time), and threads.
int countDescriptors() {
  int n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("/memfd:", 0) != 0) ++n;
  }
  return n;
}
int countThreads() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(PipeWireTest, FiftyOpenStopCyclesLeakNoThreadsOrDescriptors) {
  startProducer();
  // The streams' nodes on the server (the only video inputs there).
  auto nodesOnServer = [&] {
    auto listing = harness::runProgram({"pw-cli", "ls", "Node"}, server_.clientEnvironment());
    int count = 0;
    const std::string input = "\"Stream/Input/Video\"";
    for (auto at = listing.output.find(input); at != std::string::npos;
         at = listing.output.find(input, at + 1))
      ++count;
    return count;
  };
  auto cycle = [&](std::uint64_t n) {
    auto stream = open(streamOptions());
    ASSERT_TRUE(stream);
    if (n == 1) {
      EXPECT_GT(nodesOnServer(), 0);
    }
    // Again until it comes: right after the last stream's stop the producer may still send
    // into the link that is going away.
    auto arrived = [n](const media::SampleBufferRef& s) { return frameNumber(s) == n; };
    ASSERT_TRUE(eventually([&] {
      producer_->push(ProducedFrame::numbered(n));
      return frames_.waitFor(arrived, 50ms) != nullptr;
    }));
    stream->stop();
  };
  cycle(1);  // the worker pool and the library's own once-only state
  frames_.release();
  const int fds = countDescriptors();
  const int threads = countThreads();
  for (std::uint64_t n = 2; n <= 51; ++n) {
    cycle(n);
    if (HasFatalFailure()) return;
  }
  frames_.release();
  // The producer holds a descriptor or so for its current link and lets go of the last one in
  // its own time; a stream that leaked would leave several behind each cycle.
  EXPECT_TRUE(eventually([&] { return countDescriptors() <= fds; }, 5s))
      << countDescriptors() << " descriptors, " << fds << " before";
  EXPECT_EQ(countThreads(), threads);
  EXPECT_TRUE(eventually([&] { return nodesOnServer() == 0; }, 5s));
}

}  // namespace
}  // namespace scm::test
