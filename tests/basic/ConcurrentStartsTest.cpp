// Starts of the basic build that overlap another start or a stop: whichever way each ends, the
// stream and the microphone session that run are the ones the engine holds, and what a start
// replaced is stopped. The test keeps every stream and session it saw alive, as a real service
// keeps a running one alive whether or not anyone still refers to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "tests/support/Fixture.h"
#include "tests/support/Outcome.h"

static_assert(SCM_BASIC_BUILD, "these tests run against the basic build");

namespace scm::engine {
namespace {

using test::failureOf;
using test::onStrand;

class ConcurrentStartsTest : public test::DesktopTest {
 protected:
  ConcurrentStartsTest() {
    desktop->setStreamsProduce(false);
    EXPECT_EQ(failureOf(actor->setCaptureSource("display", "1")), nullptr);
  }
  std::future<void> issue(tasks::Task<void> operation) {
    return asio::co_spawn(tasks::pool(), std::move(operation), asio::use_future);
  }
  // Keeps what the desktop has made so far alive until the test ends.
  void keepSeen() {
    for (auto& s : desktop->streams()) seenStreams.push_back(s);
    for (auto& s : desktop->captureSessions()) seenSessions.push_back(s);
  }
  struct Held {
    sc::StreamRef stream;
    sys::CaptureSessionRef session;
    bool capturing;
  };
  Held held() {
    return onStrand(actor, [](CaptureActor& a) {
      return Held{a.stream, a.captureSession, a.isCapturing};
    });
  }
  // Running streams and sessions among all the test saw, other than the engine's.
  std::vector<std::string> runningUnheld() {
    keepSeen();
    Held h = held();
    std::vector<std::string> left;
    for (auto& s : seenStreams)
      if (s->isRunning() && s != h.stream) left.push_back("stream");
    for (auto& s : seenSessions)
      if (s->isRunning() && s != h.session) left.push_back("session");
    std::sort(left.begin(), left.end());
    left.erase(std::unique(left.begin(), left.end()), left.end());
    return left;
  }
  void expectOneHeldCaptureThatAStopEnds() {
    Held h = held();
    ASSERT_NE(h.stream, nullptr);
    ASSERT_NE(h.session, nullptr);
    EXPECT_TRUE(std::static_pointer_cast<sim::SimStream>(h.stream)->isRunning());
    EXPECT_TRUE(h.session->isRunning());
    EXPECT_EQ(runningUnheld(), std::vector<std::string>{});
    log.clear();
    ASSERT_EQ(failureOf(actor->stopCapture()), nullptr);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"AVCaptureSession state before stop: true",
                                                    "Capture stopped"}));
    EXPECT_FALSE(std::static_pointer_cast<sim::SimStream>(h.stream)->isRunning());
    EXPECT_FALSE(h.session->isRunning());
    EXPECT_EQ(runningUnheld(), std::vector<std::string>{});
  }

  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
  std::vector<std::shared_ptr<sim::SimStream>> seenStreams;
  std::vector<sys::CaptureSessionRef> seenSessions;
};

// Start A and start B both wait for their stream; B gets through first, then A.
TEST_F(ConcurrentStartsTest, TwoStartsInFlightLeaveTheLaterOnesStreamAndSession) {
  auto gateA = desktop->hold(sim::Call::streamStart);
  auto startA = issue(actor->startCapture());
  ASSERT_TRUE(gateA->waitUntilHeld());
  auto gateB = desktop->hold(sim::Call::streamStart);
  auto startB = issue(actor->startCapture());
  ASSERT_TRUE(gateB->waitUntilHeld());
  keepSeen();

  gateB->open();
  ASSERT_EQ(failureOf(startB), nullptr);
  gateA->open();
  ASSERT_EQ(failureOf(startA), nullptr);

  ASSERT_EQ(seenStreams.size(), 2u);
  Held h = held();
  EXPECT_EQ(h.stream, seenStreams[0]) << "A committed last";
  EXPECT_TRUE(h.capturing);
  expectOneHeldCaptureThatAStopEnds();
}

// Capture 1 runs; start 2 waits for its stream while a stop runs to its end; then start 2's
// stream starts or fails.
TEST_F(ConcurrentStartsTest, AStopDuringASecondStart) {
  for (bool secondStarts : {true, false}) {
    SCOPED_TRACE(secondStarts ? "start 2 succeeds" : "start 2's stream fails");
    test::stopCapturing(actor);
    ASSERT_EQ(failureOf(actor->setCaptureSource("display", "1")), nullptr);
    ASSERT_EQ(failureOf(actor->startCapture()), nullptr);
    auto gate = desktop->hold(sim::Call::streamStart);
    auto refusal = rt::makeError("SCStreamErrorDomain", -3802, "simulated refusal");
    if (!secondStarts) desktop->failNext(sim::Call::streamStart, refusal);
    auto start2 = issue(actor->startCapture());
    ASSERT_TRUE(gate->waitUntilHeld());
    keepSeen();

    log.clear();
    ASSERT_EQ(failureOf(actor->stopCapture()), nullptr);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"AVCaptureSession state before stop: true",
                                                    "Capture stopped"}))
        << "the stop ends capture 1's running session";
    gate->open();
    if (secondStarts) {
      ASSERT_EQ(failureOf(start2), nullptr);
      EXPECT_TRUE(held().capturing);
      expectOneHeldCaptureThatAStopEnds();
    } else {
      ASSERT_EQ(failureOf(start2), refusal);
      Held h = held();
      EXPECT_EQ(h.stream, nullptr);
      EXPECT_FALSE(h.capturing);
      EXPECT_EQ(runningUnheld(), std::vector<std::string>{}) << "the engine is idle";
      if (h.session) {
        EXPECT_FALSE(h.session->isRunning());
      }
    }
  }
}

}  // namespace
}  // namespace scm::engine
