#pragma once
// A screen share with its sound, as a host runs it: the full build's manager on a moving X
// desktop whose system audio comes from a given sound server (which may not answer), an
// audio-and-video capture of the desktop's display, its frames counted and its audio kept.
//
// - open() makes the manager (a test may add callbacks of its own then), start() starts the
//   capture, stop() ends it and lets go of the callbacks (the destructor too, if still running).
// - Both report failures through gtest; call them under ASSERT_NO_FATAL_FAILURE.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/pulse/PulseAudio.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "tests/platform/pulse/PulseTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {

class AudioVideoShare {
 public:
  ~AudioVideoShare() {
    if (started_) stop();
    manager.reset();  // before what its callbacks reach, and before its desktop
  }

  void open(const std::string& soundServer) {
    using namespace std::chrono_literals;
    desktop_ = startMovingDesktop();
    ASSERT_TRUE(desktop_);
    x11::DesktopPeripherals peripherals;
    peripherals.systemAudio = pulse::makeSystemAudioSource({soundServer, 3000ms});
    auto services = x11::openDesktop(desktop_->x->display(), std::move(peripherals));
    display_ = firstDisplay(*services->screenCapture);
    ASSERT_NE(display_, 0u);
    manager = manager::ScreenCaptureManager::create(services);
    manager->setCaptureQuality(640, 480, 30);
    manager->setVideoBufferCallback([this](const media::SampleBufferRef&) { ++frames; });
    manager->setAudioBufferCallback([this](const media::SampleBufferRef& s) { audio.add(s); });
  }

  void start() {
    Probe<rt::ErrorRef> sourceSet;
    manager->setCaptureSource(rt::Dictionary{{"type", "display"}, {"id", std::to_string(display_)}},
                              sourceSet.callback());
    ASSERT_TRUE(sourceSet.wait());
    Probe<rt::ErrorRef> started;
    manager->startAudioVideoCapture(started.callback());
    auto start = started.wait();
    ASSERT_TRUE(start);
    ASSERT_EQ(std::get<0>(start->arguments), nullptr)
        << std::get<0>(start->arguments)->description();
    started_ = true;
  }

  void stop() {
    started_ = false;
    Probe<rt::ErrorRef> stopped;
    manager->stopCapture(stopped.callback());
    EXPECT_TRUE(stopped.wait());
    manager->setVideoBufferCallback(nullptr);
    manager->setAudioBufferCallback(nullptr);
    manager->setCaptureNoticeCallback(nullptr);
  }

  std::shared_ptr<manager::ScreenCaptureManager> manager;
  std::atomic<std::uint64_t> frames{0};
  Collector audio;

 private:
  std::unique_ptr<MovingDesktop> desktop_;
  std::uint32_t display_ = 0;
  bool started_ = false;
};

}  // namespace scm::test
