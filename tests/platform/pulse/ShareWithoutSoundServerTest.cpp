// A screen share with its sound on a desktop where no sound server answers: CCaptureManager
// (full build) on a private X server starts an audio-and-video capture, delivers the video,
// says once why there is no audio, and delivers the audio once a sound server is started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "tests/platform/pulse/PulseTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

TEST(ShareWithoutSoundServerTest, TheVideoRunsAndTheSoundComesOnceAServerAnswers) {
  auto sound = startServer();
  ASSERT_TRUE(sound);
  sound->kill();  // the desktop has no sound server: its socket refuses connections
  auto desktop = startMovingDesktop();
  ASSERT_TRUE(desktop);
  x11::DesktopPeripherals peripherals;
  peripherals.systemAudio = pulse::makeSystemAudioSource({sound->address(), 3000ms});
  auto services = x11::openDesktop(desktop->x->display(), std::move(peripherals));
  const std::uint32_t display = firstDisplay(*services->screenCapture);
  ASSERT_NE(display, 0u);
  auto manager = manager::ScreenCaptureManager::create(services);
  manager->setCaptureQuality(640, 480, 30);
  std::atomic<std::uint64_t> frames{0};
  Collector audio;
  manager->setVideoBufferCallback([&frames](const media::SampleBufferRef&) { ++frames; });
  manager->setAudioBufferCallback([&audio](const media::SampleBufferRef& s) { audio.add(s); });

  rt::CapturedLog log;
  Probe<rt::ErrorRef> sourceSet;
  manager->setCaptureSource(rt::Dictionary{{"type", "display"}, {"id", std::to_string(display)}},
                            sourceSet.callback());
  auto set = sourceSet.wait();
  ASSERT_TRUE(set);
  Probe<rt::ErrorRef> started;
  manager->startAudioVideoCapture(started.callback());
  auto start = started.wait();
  ASSERT_TRUE(start);
  ASSERT_EQ(std::get<0>(start->arguments), nullptr) << std::get<0>(start->arguments)->description();

  EXPECT_TRUE(eventually([&] { return frames.load() >= 10; })) << "no video without a server";
  EXPECT_EQ(audio.frames(), 0u);
  sound->restart();
  const auto restarted = std::chrono::steady_clock::now();
  auto music = sound->play(sound->writeTone("late", 1000, 0.5, 10), harness::SoundServer::kOutput);
  EXPECT_TRUE(audio.waitTone(1000, 0.3, 20s)) << "the system audio did not come with the server";
  std::printf("audio %.2f s after the sound server started\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  const std::uint64_t before = frames.load();
  EXPECT_TRUE(eventually([&] { return frames.load() > before; })) << "the video stopped";

  Probe<rt::ErrorRef> stopped;
  manager->stopCapture(stopped.callback());
  EXPECT_TRUE(stopped.wait());
  manager->setVideoBufferCallback(nullptr);
  manager->setAudioBufferCallback(nullptr);
  const auto entries = log.entries();
  EXPECT_EQ(countOf(entries, "no audio until a sound server answers"), 1u);
  EXPECT_EQ(countOf(entries, "System audio: a sound server answers; audio started"), 1u);
}

}  // namespace
}  // namespace scm::test
