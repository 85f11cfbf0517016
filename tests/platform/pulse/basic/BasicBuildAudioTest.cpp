// The basic build's whole audio path on a real desktop: CCaptureManager (basic build) on a
// private X server with the sound server's peripherals captures a display (with a window
// that repaints every frame), and a tone spoken
// into the microphone and a tone played into the output both reach its audio callbacks. The
// system audio it hands over is re-stamped with stream-relative times, as its video is, so the
// two can be compared: their latest times agree within 150 ms.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "tests/platform/pulse/PulseTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

// Splits the audio callback's samples by where they come from: the system audio's are copies
// (re-stamped with stream-relative times) of what the desktop's system-audio source produced,
// and keep its format description; everything else is the microphone's, which keeps its
// absolute steady-clock times.
struct AudioSplit {
  Collector microphone, system;
  std::mutex mutex;
  // Of the source's samples; held, so that no later format can take an address seen here.
  std::set<media::FormatDescriptionRef> systemFormats;
  double lastAudio = 0, lastVideo = 0;
  void produced(const media::SampleBufferRef& sample) {
    std::lock_guard lock(mutex);
    systemFormats.insert(sample->formatDescription());
  }
  void audio(const media::SampleBufferRef& sample) {
    std::unique_lock lock(mutex);
    if (!systemFormats.contains(sample->formatDescription())) {
      lock.unlock();
      return microphone.add(sample);
    }
    const double t = media::seconds(sample->presentationTimeStamp());
    lastAudio = std::max(lastAudio, t + static_cast<double>(sample->numSamples()) / 48000);
    lock.unlock();
    system.add(sample);
  }
  void video(const media::SampleBufferRef& sample) {
    std::lock_guard lock(mutex);
    lastVideo = std::max(lastVideo, media::seconds(sample->presentationTimeStamp()));
  }
};

// The desktop's system-audio source, noting the format of every sample it produces before the
// stream gets it.
class NotingSystemAudio final : public sc::SystemAudioSource {
 public:
  NotingSystemAudio(std::shared_ptr<sc::SystemAudioSource> source,
                    std::shared_ptr<AudioSplit> split)
      : source_(std::move(source)), split_(std::move(split)) {}
  std::shared_ptr<sc::SystemAudioCapture> makeCapture(
      const sc::StreamConfiguration& configuration,
      std::function<void(media::SampleBufferRef)> onSample) override {
    return source_->makeCapture(
        configuration, [split = split_, onSample = std::move(onSample)](media::SampleBufferRef s) {
          split->produced(s);
          onSample(std::move(s));
        });
  }

 private:
  const std::shared_ptr<sc::SystemAudioSource> source_;
  const std::shared_ptr<AudioSplit> split_;
};

class BasicBuildAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sound = startServer();
    ASSERT_TRUE(sound);
    desktop = startMovingDesktop();
    ASSERT_TRUE(desktop);
    x11::DesktopPeripherals peripherals;
    peripherals.systemAudio = std::make_shared<NotingSystemAudio>(
        pulse::makeSystemAudioSource({sound->address(), 3000ms}), split);
    peripherals.mediaCapture = pulse::makeMediaCapture({sound->address(), 3000ms});
    auto services = x11::openDesktop(desktop->x->display(), std::move(peripherals));
    const auto display = firstDisplay(*services->screenCapture);
    ASSERT_NE(display, 0u);
    manager = manager::ScreenCaptureManager::create(services);
    manager->setAudioBufferCallback(
        [split = split](const media::SampleBufferRef& s) { split->audio(s); });
    manager->setVideoBufferCallback(
        [split = split](const media::SampleBufferRef& s) { split->video(s); });
    Probe<rt::ErrorRef> sourceSet;
    manager->setCaptureSource(rt::Dictionary{{"type", "display"}, {"id", std::to_string(display)}},
                              sourceSet.callback());
    auto set = sourceSet.wait();
    ASSERT_TRUE(set);
    ASSERT_EQ(std::get<0>(set->arguments), nullptr) << std::get<0>(set->arguments)->description();
  }

  void start() {
    Probe<rt::ErrorRef> started;
    manager->startCapture(started.callback());
    auto start = started.wait();
    ASSERT_TRUE(start);
    ASSERT_EQ(std::get<0>(start->arguments), nullptr)
        << std::get<0>(start->arguments)->description();
  }

  void TearDown() override {
    if (!manager) return;
    Probe<rt::ErrorRef> stopped;
    manager->stopCapture(stopped.callback());
    EXPECT_TRUE(stopped.wait());
    manager->setAudioBufferCallback(nullptr);
    manager->setVideoBufferCallback(nullptr);
  }

  double lastVideo() {
    std::lock_guard lock(split->mutex);
    return split->lastVideo;
  }

  std::unique_ptr<harness::SoundServer> sound;
  std::unique_ptr<MovingDesktop> desktop;
  std::shared_ptr<AudioSplit> split = std::make_shared<AudioSplit>();
  std::shared_ptr<manager::ScreenCaptureManager> manager;
};

TEST_F(BasicBuildAudioTest, MicrophoneAndSystemAudioReachTheHostBesideTheVideo) {
  auto voice =
      sound->play(sound->writeTone("voice", 700, 0.5, 10), harness::SoundServer::kMicrophoneFeed);
  auto music = sound->play(sound->writeTone("music", 1000, 0.5, 10), harness::SoundServer::kOutput);
  start();
  EXPECT_TRUE(split->microphone.waitTone(700, 0.3)) << "the microphone's tone did not arrive";
  EXPECT_TRUE(split->system.waitTone(1000, 0.3)) << "the output's tone did not arrive";
  EXPECT_LT(steadyLevel(split->microphone.last(4800), 1000, 48000), 0.02);  // no system audio in it
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(split->mutex);
    return split->lastVideo > 0.5 && split->lastAudio > 0.5;
  }));
  std::lock_guard lock(split->mutex);
  EXPECT_NEAR(split->lastAudio, split->lastVideo, 0.15)
      << "audio and video of one capture disagree about the time";
}

// The sound server killed mid-capture: the video goes on, the audio stops (the microphone
// session says why), and the system audio comes back once a server answers again.
TEST_F(BasicBuildAudioTest, ALostSoundServerLeavesTheVideoRunningAndTheAudioComesBack) {
  rt::CapturedLog log;
  start();
  ASSERT_TRUE(split->system.waitFrames(0, 4800));
  sound->kill();
  ASSERT_TRUE(eventually(
      [&] { return countOf(log.entries(), "System audio lost the sound server") == 1; }));
  EXPECT_TRUE(
      eventually([&] { return countOf(log.entries(), "Microphone session stopped") == 1; }));
  const double before = lastVideo();
  EXPECT_TRUE(eventually([&] { return lastVideo() > before + 0.5; })) << "the video stopped too";
  sound->restart();
  auto music = sound->play(sound->writeTone("back", 900, 0.5, 10), harness::SoundServer::kOutput);
  EXPECT_TRUE(split->system.waitTone(900, 0.3, 20s)) << "the system audio did not come back";
  EXPECT_EQ(countOf(log.entries(), "System audio: the sound server answers again; audio resumed"),
            1u);
}

}  // namespace
}  // namespace scm::test
