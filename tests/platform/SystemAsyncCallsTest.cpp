/*
 * Runs the awaitable form of an access request against a fake media source and checks the result
 * for both a granted and a refused answer. The coroutine waits on a strand while the fake holds
 * its completion under a mutex. The test thread then takes the completion out and calls it, so the
 * answer starts outside the strand and has to be carried back to it.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "CaptureModule/platform/system/AsyncCalls.h"
#include "tests/support/Waiting.h"

namespace scm::sys {
namespace {

// Holds the access prompt until the test answers it.
class PromptingMedia : public MediaCapture {
 public:
  std::int64_t authorizationStatus(std::string_view) override { return kAuthorizationNotDetermined; }
  void requestAccess(std::string_view mediaType, std::function<void(bool)> completion) override {
    std::lock_guard lock(mutex_);
    mediaType_ = std::string(mediaType);
    completion_ = std::move(completion);
  }
  CaptureDeviceRef defaultDevice(std::string_view) override { return nullptr; }
  CaptureInputRef makeDeviceInput(const CaptureDeviceRef&, rt::ErrorRef*) override {
    return nullptr;
  }
  CaptureSessionRef makeCaptureSession() override { return nullptr; }
  AudioDataOutputRef makeAudioDataOutput() override { return nullptr; }

  // Polls first, because the coroutine runs apart from the test thread and may not have made its
  // request yet. Returns false if no request shows up in time.
  bool answer(bool granted) {
    if (!test::eventually([&] {
          std::lock_guard lock(mutex_);
          return completion_ != nullptr;
        }))
      return false;
    std::function<void(bool)> completion;
    {
      std::lock_guard lock(mutex_);
      // Leaves completion_ null, so one request can be answered only once.
      completion = std::exchange(completion_, nullptr);
    }
    // Called with mutex_ released, so a completion that calls back into this object cannot
    // deadlock.
    completion(granted);
    return true;
  }
  std::string mediaType() {
    std::lock_guard lock(mutex_);
    return mediaType_;
  }

 private:
  std::mutex mutex_;
  std::string mediaType_;
  std::function<void(bool)> completion_;
};

class RequestAccessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RequestAccessTest, ResumesOnItsStrandWithTheAnswer) {
  PromptingMedia media;
  auto strand = tasks::makeStrand();
  auto future = asio::co_spawn(
      strand,
      [&media, strand]() -> tasks::Task<std::pair<bool, bool>> {
        bool granted = co_await requestAccess(media, kMediaTypeAudio);
        co_return std::pair(granted, strand.running_in_this_thread());
      },
      asio::use_future);
  ASSERT_TRUE(media.answer(GetParam()));
  ASSERT_EQ(future.wait_for(test::kBound), std::future_status::ready);
  auto [granted, onStrand] = future.get();
  EXPECT_EQ(granted, GetParam());
  EXPECT_TRUE(onStrand);
  EXPECT_EQ(media.mediaType(), kMediaTypeAudio);
}

INSTANTIATE_TEST_SUITE_P(Answers, RequestAccessTest, ::testing::Bool());

}  // namespace
}  // namespace scm::sys
