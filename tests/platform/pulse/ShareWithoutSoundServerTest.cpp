// A screen share with its sound on a desktop where no sound server answers: CCaptureManager
// (full build) on a private X server starts an audio-and-video capture, delivers the video,
// says once why there is no audio, and delivers the audio once a sound server is started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "tests/platform/pulse/AudioVideoShare.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

TEST(ShareWithoutSoundServerTest, TheVideoRunsAndTheSoundComesOnceAServerAnswers) {
  auto sound = startServer();
  ASSERT_TRUE(sound);
  sound->kill();  // the desktop has no sound server: its socket refuses connections
  AudioVideoShare share;
  ASSERT_NO_FATAL_FAILURE(share.open(sound->address()));
  rt::CapturedLog log;
  ASSERT_NO_FATAL_FAILURE(share.start());

  EXPECT_TRUE(eventually([&] { return share.frames.load() >= 10; })) << "no video without a server";
  EXPECT_EQ(share.audio.frames(), 0u);
  sound->restart();
  const auto restarted = std::chrono::steady_clock::now();
  auto music = sound->play(sound->writeTone("late", 1000, 0.5, 10), harness::SoundServer::kOutput);
  EXPECT_TRUE(share.audio.waitTone(1000, 0.3, 20s))
      << "the system audio did not come with the server";
  std::printf("audio %.2f s after the sound server started\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  const std::uint64_t before = share.frames.load();
  EXPECT_TRUE(eventually([&] { return share.frames.load() > before; })) << "the video stopped";

  share.stop();
  const auto entries = log.entries();
  EXPECT_EQ(countOf(entries, "no audio until a sound server answers"), 1u);
  EXPECT_EQ(countOf(entries, "System audio: a sound server answers; audio started"), 1u);
}

}  // namespace
}  // namespace scm::test
