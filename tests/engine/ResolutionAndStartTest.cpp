// A source resolution clears the filter before it waits for its snapshot, so a start that the
// engine runs during that wait finds no filter.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "CaptureModule/engine/CaptureActor.h"
#include "tests/support/Fixture.h"

namespace scm::engine {
namespace {

using test::onStrand;
using test::runTask;

// The failure of an engine operation (null on success), read on the task's own thread.
tasks::Task<rt::ErrorRef> errorOf(tasks::Task<void> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    co_return rt::errorFrom(std::current_exception());
  }
  co_return nullptr;
}

class ResolutionAndStartTest : public test::DesktopTest {
 protected:
  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

TEST_F(ResolutionAndStartTest, AStartDuringTheSnapshotWaitFindsNoFilter) {
  desktop->setStreamsProduce(false);
  ASSERT_NO_THROW(runTask(actor->setCaptureSource("display", "1")));
  ASSERT_TRUE(onStrand(actor, [](CaptureActor& a) { return a.contentFilter != nullptr; }));

  auto gate = desktop->hold(sim::Call::shareableContent);
  auto resolved = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      tasks::pool(),
      [engine = actor, resolved]() -> tasks::Task<void> {
        auto resolving = errorOf(engine->setCaptureSource("display", "2"));
        rt::ErrorRef error = co_await std::move(resolving);
        resolved->store(!error);
      },
      asio::detached);
  ASSERT_TRUE(gate->waitUntilHeld());

  rt::ErrorRef error = runTask(errorOf(actor->startCapture()));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->localizedDescription(), "No content filter available");
  EXPECT_TRUE(logged("❌ No content filter set"));
  EXPECT_TRUE(desktop->streams().empty());

  gate->open();
  ASSERT_TRUE(test::eventually([&] { return resolved->load(); }));
  auto size = onStrand(actor, [](CaptureActor& a) {
    return std::tuple(a.contentFilter != nullptr, a.captureWidth, a.captureHeight);
  });
  EXPECT_EQ(size, std::tuple(true, std::int64_t{2560}, std::int64_t{1440}));
}

}  // namespace
}  // namespace scm::engine
