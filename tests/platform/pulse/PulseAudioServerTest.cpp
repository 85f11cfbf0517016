// The same backend against PulseAudio itself (not pipewire-pulse), after its warm-up: a fresh
// daemon delivers only part of a stream's first seconds, so the test waits for the tone with a
// longer bound rather than for an exact amount of audio.

#include <gtest/gtest.h>

#include <future>

#include "CaptureModule/platform/capture/StreamConfiguration.h"
#include "tests/platform/pulse/PulseTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

TEST(PulseAudioServerTest, SystemAudioAndMicrophoneFromPulseAudio) {
  auto server = startServer(harness::SoundServerKind::pulseaudio);
  ASSERT_TRUE(server);
  const pulse::Options options{server->address(), 3000ms};

  sc::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  Collector collector;
  auto capture =
      pulse::makeSystemAudioSource(options)->makeCapture(configuration, collector.callback());
  std::promise<rt::ErrorRef> done;
  capture->start(sc::SystemAudioCapture::WithoutServer::fail,
                 [&done](rt::ErrorRef e) { done.set_value(std::move(e)); });
  auto answer = done.get_future();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto error = answer.get();
  ASSERT_FALSE(error) << error->description();
  auto music =
      server->play(server->writeTone("music", 1000, 0.5, 30), harness::SoundServer::kOutput);
  EXPECT_TRUE(collector.waitTone(1000, 0.4, 20s)) << "the output's tone did not arrive";
  capture->stop();

  auto media = pulse::makeMediaCapture(options);
  EXPECT_EQ(media->authorizationStatus(sys::kMediaTypeAudio), sys::kAuthorizationAuthorized);
  auto device = media->defaultDevice(sys::kMediaTypeAudio);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->uniqueID(), harness::SoundServer::kMicrophone);
}

}  // namespace
}  // namespace scm::test
