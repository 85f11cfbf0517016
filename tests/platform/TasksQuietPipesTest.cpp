// A write to a peer that has gone away (a display or sound server that just ended) fails with
// EPIPE in the platform's threads; it never ends the process with SIGPIPE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "tests/support/Waiting.h"

namespace scm::tasks {
namespace {

// The errno of a write into a pipe whose reader is gone (0 when the write went through).
int writeToAbandonedPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  const char byte = 1;
  int error = ::write(fds[1], &byte, 1) < 0 ? errno : 0;
  ::close(fds[1]);
  return error;
}

using Runner = std::function<void(std::function<void()>)>;

struct Thread {
  std::string name;
  Runner run;
};

class QuietPipesTest : public ::testing::TestWithParam<Thread> {};

TEST_P(QuietPipesTest, AWriteToAGonePeerFailsWithEpipe) {
  test::Probe<int> written;
  auto report = written.callback();
  GetParam().run([report] { report(writeToAbandonedPipe()); });
  auto call = written.wait();
  ASSERT_TRUE(call) << "the write never ran";
  EXPECT_EQ(std::get<0>(call->arguments), EPIPE);
}

INSTANTIATE_TEST_SUITE_P(
    PlatformThreads, QuietPipesTest,
    testing::Values(
        Thread{"WorkerPool", [](std::function<void()> work) { asio::post(pool(), work); }},
        Thread{"MainQueue", [](std::function<void()> work) { dispatch::mainQueue().async(work); }},
        Thread{"SerialQueue",
               [](std::function<void()> work) {
                 static auto queue = dispatch::makeSerialQueue("test.quiet-pipes");
                 queue->async(work);
               }}),
    [](const testing::TestParamInfo<Thread>& info) { return info.param.name; });

}  // namespace
}  // namespace scm::tasks
