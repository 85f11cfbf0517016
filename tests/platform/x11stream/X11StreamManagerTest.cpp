// The module's whole path on a real X desktop: CCaptureManager captures our test client's
// window through the X11 platform, and its video callback gets the window's pattern.

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

TEST_F(X11StreamTest, TheCaptureManagerCapturesARealWindow) {
  const std::uint32_t window = client().open({.title = "Through the module",
                                              .x = 300,
                                              .y = 200,
                                              .width = 320,
                                              .height = 240,
                                              .pattern = 11});
  // The manager gets a desktop opened by display name and does not use the fixture's connection.
  auto manager = manager::ScreenCaptureManager::create(openDesktop(server().display(), {}));
  // The same size as the window, so frame pixels and window pixels correspond one to one and the
  // pattern is compared at offset (0, 0).
  manager->setCaptureQuality(320, 240, 30);

  std::mutex mutex;
  std::condition_variable arrived;
  media::SampleBufferRef matching;
  std::string first;
  // The callback refers to locals declared after the manager, which are destroyed before it. It
  // must therefore be removed before the test ends.
  manager->setVideoBufferCallback([&](const media::SampleBufferRef& sample) {
    std::lock_guard lock(mutex);
    // The first match is kept and later samples are ignored. Samples without an image or without
    // readable pixels are passed over.
    if (matching || !sample->imageBuffer() || !sample->imageBuffer()->baseAddress()) return;
    if (patternMismatches(*sample->imageBuffer(), 0, 0, 320, 240, 11, &first) == 0) {
      matching = sample;
      arrived.notify_all();
    }
  });

  scm::test::Probe<rt::ErrorRef> sourceSet;
  // The source is set and confirmed before the start. The window's id travels as decimal text.
  manager->setCaptureSource(rt::Dictionary{{"type", "window"}, {"id", std::to_string(window)}},
                            sourceSet.callback());
  auto set = sourceSet.wait();
  ASSERT_TRUE(set);
  ASSERT_EQ(std::get<0>(set->arguments), nullptr) << std::get<0>(set->arguments)->description();

  scm::test::Probe<rt::ErrorRef> started;
  manager->startCapture(started.callback());
  auto start = started.wait();
  ASSERT_TRUE(start);
  ASSERT_EQ(std::get<0>(start->arguments), nullptr) << std::get<0>(start->arguments)->description();
  {
    std::unique_lock lock(mutex);
    // The predicate also sees a match that came before this wait. A miss is nonfatal, so the stop
    // and the removal of the callback below still happen. The lock ends with this block, leaving
    // the callback free to take it while the capture stops.
    EXPECT_TRUE(arrived.wait_for(lock, kBound, [&] { return matching != nullptr; }))
        << "no frame of the window reached the host; last difference: " << first;
  }

  scm::test::Probe<rt::ErrorRef> stopped;
  manager->stopCapture(stopped.callback());
  auto stop = stopped.wait();
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<0>(stop->arguments), nullptr);
  manager->setVideoBufferCallback(nullptr);
  std::lock_guard lock(mutex);
  // Released under the lock, as the callback writes this variable under the same lock.
  matching.reset();
}

}  // namespace
}  // namespace scm::x11::test
