// What a Wayland desktop lists and grants: its outputs as displays, windows only as far as the
// user granted them; a desktop without a portal says why; the default platform's choice.
#include "CaptureModule/platform/default/DefaultServices.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "tests/platform/wayland/WaylandFixture.h"

namespace scm::wayland::test {
namespace {

// Opens the Wayland services and checks what they list, grant and log, once over a live session
// and once with neither bus nor compositor to reach; the last test looks only at the log of the
// default platform choice. listing turns the asynchronous content call into a blocking one: it
// waits on a probe, then splits the answer into content and error. Without an answer in time it
// returns null and leaves the caller's error as it was, so null content beside a still null error
// means silence.
sc::ShareableContentRef listing(sc::ScreenCaptureService& service, rt::ErrorRef* error) {
  scm::test::Probe<sc::ShareableContentRef, rt::ErrorRef> probe;
  service.getShareableContent(probe.callback());
  auto call = probe.wait();
  if (!call) return nullptr;
  *error = std::get<1>(call->arguments);
  return std::get<0>(call->arguments);
}

TEST_F(WaylandTest, ListsTheOutputsAsDisplaysAndOnlyGrantedWindows) {
  auto services = openDesktop(options_, {});
  rt::ErrorRef error;
  auto content = listing(*services->screenCapture, &error);
  ASSERT_TRUE(content) << (error ? error->description() : "no answer");
  ASSERT_EQ(content->displays.size(), 1u);
  const auto& display = *content->displays.front();
  EXPECT_EQ(display.width, session_.options().width);
  EXPECT_EQ(display.height, session_.options().height);
  EXPECT_EQ(display.displayID, displayIDForOutput(monitor().name));
  EXPECT_TRUE(content->windows.empty());
  EXPECT_TRUE(content->applications.empty());

  // A window the user granted (its token held) is listed, with the size it was granted at.
  desktop_->tokens->put({RestoreTokens::windowKey(4242), "token", 300, 200, "Pattern"});
  // The services were opened from options_, while desktop_ holds its own store on the folder
  // derived from the same options. The entry therefore reaches this listing through the shared
  // folder, without reopening the services.
  content = listing(*services->screenCapture, &error);
  ASSERT_TRUE(content);
  ASSERT_EQ(content->windows.size(), 1u);
  EXPECT_EQ(content->windows.front()->windowID, 4242u);
  EXPECT_EQ(content->windows.front()->frame.width, 300);
  EXPECT_EQ(content->windows.front()->title, std::optional<std::string>("Pattern"));
  EXPECT_TRUE(services->screenCaptureAccess->preflight());
}

TEST(WaylandDesktop, WithoutAPortalPreflightSaysWhyAndStartsFail) {
  rt::CapturedLog log;
  WaylandOptions options;
  options.busAddress = "unix:path=/nonexistent/scm-bus";
  options.waylandDisplay = "/nonexistent/scm-wayland";
  options.stateFolder = "/nonexistent";
  options.callBound = std::chrono::milliseconds(2000);
  // The probe returns the reason the portal cannot be used, so a set result is the failure wanted
  // here.
  EXPECT_TRUE(probePortal(options));
  auto services = openDesktop(options, {});
  EXPECT_FALSE(services->screenCaptureAccess->preflight());
  bool said = false;
  for (auto& entry : log.entries())
    said = said || entry.find("screen capture is unavailable: Cannot connect to the session bus") !=
                       std::string::npos;
  EXPECT_TRUE(said);
  // Built by hand because no listing can supply a display here; the filter is complete, which
  // leaves the portal as the reason the start fails.
  auto display = std::make_shared<sc::Display>(1, 100, 100, sys::Rect{0, 0, 100, 100});
  auto stream = services->screenCapture->makeStream(
      sc::ContentFilter::displayExcludingWindows(display, {}), nullptr, nullptr);
  scm::test::Probe<rt::ErrorRef> started;
  stream->startCapture(started.callback());
  auto call = started.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(isCode(std::get<0>(call->arguments), kErrorNoPortal));
  rt::ErrorRef error;
  EXPECT_FALSE(listing(*services->screenCapture, &error));
  // Null content alone would also fit a call that was never answered. isCode is false for a null
  // error, so this check tells the two apart.
  EXPECT_TRUE(isCode(error, kErrorNoDisplay)) << (error ? error->description() : "");
}

TEST(WaylandDefaultPlatform, X11InsideAWaylandSessionSaysOnlyXWaylandProgramsShow) {
  rt::CapturedLog log;
  platform::chooseDefaultServices("x11", "", "wayland-scm-test");
  // Calling front() on an empty list is undefined, so the test stops here if nothing was logged.
  // The warning has to be the first entry.
  ASSERT_FALSE(log.entries().empty());
  EXPECT_NE(log.entries().front().find("only programs that run through XWayland will show"),
            std::string::npos)
      << log.entries().front();
}

}  // namespace
}  // namespace scm::wayland::test
