// The simulated desktop's services: snapshots, faults and gates, permissions and the
// microphone, the scripted user (dialog, settings pages) and the system picker.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "tests/support/Fixture.h"

namespace scm::sim {
namespace {

using test::kBound;
using test::Probe;

class SimDesktopTest : public test::DesktopTest {
 protected:
  sc::ScreenCaptureService& capture() { return *desktop->services()->screenCapture; }

  // Fetches a snapshot and returns the completion's arguments and where it ran.
  struct Fetched {
    sc::ShareableContentRef content;
    rt::ErrorRef error;
    std::thread::id thread;
  };
  Fetched fetch(bool excludingDesktop, bool onScreenOnly) {
    Probe<sc::ShareableContentRef, rt::ErrorRef, std::thread::id> probe;
    auto cb = probe.callback();
    capture().getShareableContent(excludingDesktop, onScreenOnly,
                                  [cb](sc::ShareableContentRef c, rt::ErrorRef e) {
                                    cb(std::move(c), std::move(e), std::this_thread::get_id());
                                  });
    auto call = probe.wait();
    EXPECT_TRUE(call);
    if (!call) return {};
    return {std::get<0>(call->arguments), std::get<1>(call->arguments),
            std::get<2>(call->arguments)};
  }
};

std::vector<std::uint32_t> windowIDs(const sc::ShareableContent& content) {
  std::vector<std::uint32_t> ids;
  for (auto& w : content.windows) ids.push_back(w->windowID);
  return ids;
}

TEST_F(SimDesktopTest, SnapshotFiltersDesktopAndOffScreenWindows) {
  auto app = std::make_shared<sc::RunningApplication>("com.example.App", "App");
  desktop->setWindows({
      std::make_shared<sc::Window>(1, sys::Rect{}, "on", app),
      std::make_shared<sc::Window>(2, sys::Rect{}, "off", app, /*onScreen=*/false),
      std::make_shared<sc::Window>(3, sys::Rect{}, std::nullopt, app, true, /*isDesktop=*/true),
  });
  struct Case {
    bool excludingDesktop;
    bool onScreenOnly;
    std::vector<std::uint32_t> expected;
  };
  for (const Case& c : {Case{true, true, {1}}, Case{false, true, {1, 3}}, Case{true, false, {1, 2}},
                        Case{false, false, {1, 2, 3}}}) {
    auto fetched = fetch(c.excludingDesktop, c.onScreenOnly);
    ASSERT_TRUE(fetched.content) << c.excludingDesktop << c.onScreenOnly;
    EXPECT_EQ(windowIDs(*fetched.content), c.expected) << c.excludingDesktop << c.onScreenOnly;
    EXPECT_EQ(fetched.content->displays.size(), 2u);
    EXPECT_EQ(fetched.content->applications.size(), 5u);
    EXPECT_NE(fetched.thread, std::this_thread::get_id());
  }

  Probe<sc::ShareableContentRef, rt::ErrorRef> all;
  capture().getShareableContent(all.callback());
  auto call = all.wait();
  ASSERT_TRUE(call);
  EXPECT_EQ(windowIDs(*std::get<0>(call->arguments)), (std::vector<std::uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace scm::sim
