// A stream's system audio: one capture from the source per run, started with the stream (its
// error fails the start), its samples on the audio outputs' queues, stopped with the stream.

#include <future>
#include <thread>

#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

// Runs streams against a fake audio source and checks when its captures are made, fed and stopped.
// The stream asks the source for a capture and hands it a sample callback; the capture's feeder
// thread calls that back until stop, and the collector counts what comes out on the output's
// queue. The source keeps each capture it made, so the tests can question a capture after the
// stream has let go of it.
class FakeCapture final : public sc::SystemAudioCapture {
 public:
  FakeCapture(rt::ErrorRef startError, std::function<void(media::SampleBufferRef)> onSample)
      : startError_(std::move(startError)), onSample_(std::move(onSample)) {}
  // The completion runs on a helper thread that is joined here, so it has finished before start
  // returns. A caller must not hold a lock that its completion takes.
  void start(WithoutServer withoutServer, std::function<void(rt::ErrorRef)> completion) override {
    withoutServer_ = withoutServer;
    std::thread([this, completion = std::move(completion)] {
      // The feeder starts before the completion is called, so samples can reach the stream before
      // it knows that the start succeeded. With a start error there is no feeder at all.
      if (!startError_) feeder_ = std::thread([this] { feed(); });
      completion(startError_);
    }).join();
  }
  // May be called again, since a joined thread is no longer joinable. stopped_ is set after the
  // join, so once it reads true no further sample comes. Calling this from within onSample would
  // make the feeder join itself.
  void stop() override {
    stopping_ = true;
    if (feeder_.joinable()) feeder_.join();
    stopped_ = true;
  }
  // Destroying a thread that is still joinable would end the process, so the feeder is joined
  // first.
  ~FakeCapture() override { stop(); }
  bool stopped() const { return stopped_; }
  WithoutServer withoutServer() const { return withoutServer_; }

 private:
  void feed() {
    while (!stopping_) {
      onSample_(
          media::SampleBuffer::makeAudio(nullptr, 0, {}, media::kTimeInvalid, media::kTimeInvalid));
      std::unique_lock lock(mutex_);
      // Nothing notifies tick_, so this is a pause of about 5 ms between samples, skipped when
      // stopping is already set.
      tick_.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopping_.load(); });
    }
  }
  rt::ErrorRef startError_;
  std::function<void(media::SampleBufferRef)> onSample_;
  std::thread feeder_;
  std::atomic<bool> stopping_{false}, stopped_{false};
  std::atomic<WithoutServer> withoutServer_{WithoutServer::fail};
  std::mutex mutex_;
  std::condition_variable tick_;
};

class FakeSource final : public sc::SystemAudioSource {
 public:
  explicit FakeSource(rt::ErrorRef startError = nullptr) : startError_(std::move(startError)) {}
  std::shared_ptr<sc::SystemAudioCapture> makeCapture(
      const sc::StreamConfiguration&,
      std::function<void(media::SampleBufferRef)> onSample) override {
    std::lock_guard lock(mutex_);
    captures.push_back(std::make_shared<FakeCapture>(startError_, std::move(onSample)));
    return captures.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return captures.size();
  }
  // These references keep a capture from being destroyed with its stream, so stopped() turns true
  // through a call of stop and not through the destructor.
  std::vector<std::shared_ptr<FakeCapture>> captures;

 private:
  rt::ErrorRef startError_;
  std::mutex mutex_;
};

struct AudioCase {
  const char* name;
  bool withSource;
  bool capturesAudio;
  bool failing;
  bool video = true;  // a screen output beside the audio one
};

class X11StreamAudioTest : public X11StreamTest, public ::testing::WithParamInterface<AudioCase> {};

TEST_P(X11StreamAudioTest, RoutesTheSystemAudioOfOneCapturePerRun) {
  const AudioCase& c = GetParam();
  auto source = std::make_shared<FakeSource>(
      c.failing ? rt::makeError("Sound", 7, "no sound server") : nullptr);
  auto config = configuration(64, 64);
  config->capturesAudio = c.capturesAudio;
  auto stream = X11Stream::make(connection(), displayFilter(monitor("left").id), config, nullptr,
                                c.withSource ? source : nullptr);
  auto output = std::make_shared<Collector>();
  auto queue = dispatch::makeSerialQueue("x11stream.audio");
  if (c.video) {
    ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, queue), nullptr);
  }
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputAudio, queue), nullptr);

  auto error = startStream(*stream);
  // Only a capture of audio alone fails for want of a sound server.
  using WithoutServer = sc::SystemAudioCapture::WithoutServer;
  // NotAskedFor and NoSource make no capture, so there is nothing to look at for them.
  if (source->count() > 0) {
    EXPECT_EQ(source->captures[0]->withoutServer(),
              c.video ? WithoutServer::wait : WithoutServer::fail);
  }
  if (c.failing) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "no sound server");
    EXPECT_FALSE(stream->isRunning());
    ASSERT_EQ(source->count(), 1u);
    // A capture whose start failed must still be stopped by the stream.
    EXPECT_TRUE(source->captures[0]->stopped());
    return;
  }
  ASSERT_EQ(error, nullptr) << error->description();
  if (c.video) {
    ASSERT_TRUE(output->waitFrames(1));
  }
  // Both are needed: Captured gives true and one capture, while NotAskedFor and NoSource each lack
  // one and give none.
  const bool audible = c.withSource && c.capturesAudio;
  if (audible) {
    ASSERT_TRUE(scm::test::eventually([&] { return output->audioBuffers() >= 3; }));
  }
  ASSERT_TRUE(stopStream(*stream));
  EXPECT_EQ(source->count(), audible ? 1u : 0u);
  if (audible) {
    EXPECT_TRUE(source->captures[0]->stopped());
    // Nothing arrives after the stop's completion.
    const std::size_t buffers = output->audioBuffers();
    // The queue is serial, so this marker runs behind any delivery already waiting there. A sample
    // queued late would therefore have raised the count by the time the marker is done.
    auto drained = std::make_shared<std::promise<void>>();
    queue->async([drained] { drained->set_value(); });
    ASSERT_EQ(drained->get_future().wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(output->audioBuffers(), buffers);
  } else {
    EXPECT_EQ(output->audioBuffers(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, X11StreamAudioTest,
                         ::testing::Values(AudioCase{"Captured", true, true, false},
                                           AudioCase{"NotAskedFor", true, false, false},
                                           AudioCase{"NoSource", false, true, false},
                                           AudioCase{"StartFails", true, true, true},
                                           AudioCase{"AudioAlone", true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scm::x11::test

namespace scm::x11::test {
namespace {

TEST_F(X11StreamTest, AStreamReleasedWhileRunningEndsItsAudioAndFrames) {
  auto source = std::make_shared<FakeSource>();
  auto config = configuration(64, 64, 60);
  config->capturesAudio = true;
  auto stream =
      X11Stream::make(connection(), displayFilter(monitor("left").id), config, nullptr, source);
  auto output = std::make_shared<Collector>();
  auto queue = dispatch::makeSerialQueue("x11stream.released");
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputScreen, queue), nullptr);
  ASSERT_EQ(stream->addStreamOutput(output, sc::kStreamOutputAudio, queue), nullptr);
  ASSERT_EQ(startStream(*stream), nullptr);
  ASSERT_TRUE(scm::test::eventually([&] { return output->audioBuffers() >= 2; }));
  std::weak_ptr<X11Stream> watch = stream;
  stream.reset();  // no stop: the host just lets go
  // Another thread may still hold the stream for a moment, so its end is awaited.
  ASSERT_TRUE(scm::test::eventually([&] { return watch.expired(); }));
  ASSERT_EQ(source->count(), 1u);
  // The weak pointer expires before the stream's destructor has run through, so the stop is
  // awaited as well.
  EXPECT_TRUE(scm::test::eventually([&] { return source->captures[0]->stopped(); }));
}

}  // namespace
}  // namespace scm::x11::test
