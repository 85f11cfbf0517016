// A screen share with its sound whose sound server goes away and comes back: CCaptureManager
// on a private X server and sound server tells its host once that the audio reconnected, and
// counts it, while the video never stopped.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "tests/platform/pulse/PulseTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

TEST(AudioReconnectNoticeTest, TheHostHearsOnceThatTheSystemAudioCameBack) {
  auto sound = startServer();
  ASSERT_TRUE(sound);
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
  std::mutex mutex;
  std::vector<engine::CaptureNotice> notices;
  manager->setVideoBufferCallback([&frames](const media::SampleBufferRef&) { ++frames; });
  manager->setAudioBufferCallback([&audio](const media::SampleBufferRef& s) { audio.add(s); });
  manager->setCaptureNoticeCallback([&](const engine::CaptureNotice& notice) {
    std::lock_guard lock(mutex);
    notices.push_back(notice);
  });
  auto noticesOf = [&](engine::CaptureNoticeKind kind) {
    std::lock_guard lock(mutex);
    return std::count_if(notices.begin(), notices.end(),
                         [&](const engine::CaptureNotice& n) { return n.kind == kind; });
  };

  rt::CapturedLog log;
  Probe<rt::ErrorRef> sourceSet;
  manager->setCaptureSource(rt::Dictionary{{"type", "display"}, {"id", std::to_string(display)}},
                            sourceSet.callback());
  ASSERT_TRUE(sourceSet.wait());
  Probe<rt::ErrorRef> started;
  manager->startAudioVideoCapture(started.callback());
  auto start = started.wait();
  ASSERT_TRUE(start);
  ASSERT_EQ(std::get<0>(start->arguments), nullptr) << std::get<0>(start->arguments)->description();
  auto first = sound->play(sound->writeTone("first", 700, 0.5, 10), harness::SoundServer::kOutput);
  ASSERT_TRUE(audio.waitTone(700, 0.3, 20s)) << "no system audio";

  sound->kill();
  ASSERT_TRUE(eventually(
      [&] { return countOf(log.entries(), "System audio lost the sound server") == 1; }));
  sound->restart();
  auto back = sound->play(sound->writeTone("back", 1100, 0.5, 10), harness::SoundServer::kOutput);
  EXPECT_TRUE(audio.waitTone(1100, 0.3, 20s)) << "the system audio did not come back";
  EXPECT_TRUE(eventually([&] {
    return noticesOf(engine::CaptureNoticeKind::reconnectedAudio) > 0;
  })) << "the host did not hear that the audio came back";
  const std::uint64_t before = frames.load();
  EXPECT_TRUE(eventually([&] { return frames.load() > before + 5; })) << "the video stopped";

  const engine::CaptureStatistics statistics = manager->captureStatistics();
  Probe<rt::ErrorRef> stopped;
  manager->stopCapture(stopped.callback());
  EXPECT_TRUE(stopped.wait());
  manager->setVideoBufferCallback(nullptr);
  manager->setAudioBufferCallback(nullptr);
  manager->setCaptureNoticeCallback(nullptr);
  EXPECT_EQ(noticesOf(engine::CaptureNoticeKind::reconnectedAudio), 1);
  EXPECT_EQ(noticesOf(engine::CaptureNoticeKind::restarted), 0) << "the video never stalled";
  EXPECT_EQ(statistics.audioReconnects, 1u);
  EXPECT_EQ(statistics.watchdogRestarts, 0u);
}

}  // namespace
}  // namespace scm::test
