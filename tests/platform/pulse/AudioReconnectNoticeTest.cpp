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
#include "CaptureModule/platform/runtime/Log.h"
#include "tests/platform/pulse/AudioVideoShare.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

TEST(AudioReconnectNoticeTest, TheHostHearsOnceThatTheSystemAudioCameBack) {
  auto sound = startServer();
  ASSERT_TRUE(sound);
  AudioVideoShare share;
  // A fatal assertion inside a helper only leaves that helper; the wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(share.open(sound->address()));
  std::mutex mutex;
  std::vector<engine::CaptureNotice> notices;
  share.manager->setCaptureNoticeCallback([&](const engine::CaptureNotice& notice) {
    // Notices may arrive while the test's thread is counting them, so both sides take the mutex.
    std::lock_guard lock(mutex);
    notices.push_back(notice);
  });
  auto noticesOf = [&](engine::CaptureNoticeKind kind) {
    std::lock_guard lock(mutex);
    return std::count_if(notices.begin(), notices.end(),
                         [&](const engine::CaptureNotice& n) { return n.kind == kind; });
  };

  rt::CapturedLog log;
  ASSERT_NO_FATAL_FAILURE(share.start());
  auto first = sound->play(sound->writeTone("first", 700, 0.5, 10), harness::SoundServer::kOutput);
  // A sine of amplitude 0.5 measures about 0.5, so 0.3 leaves room for loss but not for silence.
  ASSERT_TRUE(share.audio.waitTone(700, 0.3, 20s)) << "no system audio";

  sound->kill();
  // The loss must be noticed before the server returns, or there might be no reconnect to report.
  ASSERT_TRUE(eventually(
      [&] { return countOf(log.entries(), "System audio lost the sound server") == 1; }));
  sound->restart();
  // A different frequency from the first, so samples left from before the kill cannot pass for
  // recovered audio.
  auto back = sound->play(sound->writeTone("back", 1100, 0.5, 10), harness::SoundServer::kOutput);
  EXPECT_TRUE(share.audio.waitTone(1100, 0.3, 20s)) << "the system audio did not come back";
  EXPECT_TRUE(eventually([&] {
    return noticesOf(engine::CaptureNoticeKind::reconnectedAudio) > 0;
  })) << "the host did not hear that the audio came back";
  // Counted from here, so only frames that arrive after the reconnect satisfy the check.
  const std::uint64_t before = share.frames.load();
  EXPECT_TRUE(eventually([&] { return share.frames.load() > before + 5; })) << "the video stopped";

  const engine::CaptureStatistics statistics = share.manager->captureStatistics();
  share.stop();
  // Exact counts are checked after stop() has cleared the notice callback; the wait above shows
  // only that at least one notice came, not that no second followed.
  EXPECT_EQ(noticesOf(engine::CaptureNoticeKind::reconnectedAudio), 1);
  EXPECT_EQ(noticesOf(engine::CaptureNoticeKind::restarted), 0) << "the video never stalled";
  EXPECT_EQ(statistics.audioReconnects, 1u);
  EXPECT_EQ(statistics.watchdogRestarts, 0u);
}

}  // namespace
}  // namespace scm::test
