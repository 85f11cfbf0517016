// The X11 content as the service reports it, built from raw lists (no server needed), and the
// readers of window properties.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CaptureModule/platform/x11/Properties.h"
#include "CaptureModule/platform/x11/X11ScreenCapture.h"

namespace scm::x11 {
namespace {

// Hands window and monitor records made in memory to buildShareableContent and checks what comes
// out: which windows are listed, in what order, and which applications own them. The helper here
// fills in a visible, titled window, so that a test changes just the fields it is about, and ids()
// reduces a listing to its window numbers. Input lists run bottom to top, while results are
// compared front to back. The later tests call the readers of names and property text directly.
WindowInfo window(std::uint32_t id, std::string className, std::int32_t pid = 100) {
  WindowInfo w{};
  w.id = id;
  w.x = 10;
  w.y = 20;
  w.width = 300;
  w.height = 200;
  w.title = "Window " + std::to_string(id);
  w.instanceName = "instance";
  w.className = std::move(className);
  w.pid = pid;
  w.viewable = true;
  return w;
}

std::vector<std::uint32_t> ids(const sc::ShareableContent& content) {
  std::vector<std::uint32_t> out;
  for (auto& w : content.windows) out.push_back(w->windowID);
  return out;
}

TEST(X11ShareableContentTest, DisplaysAreTheMonitorsWithTheirGlobalFrames) {
  // The second monitor starts 10 pixels above the first, so a negative origin has to come through
  // unchanged in the frame.
  auto content = buildShareableContent(
      {{238, "left", 0, 0, 1280, 720, true}, {239, "right", 1280, -10, 1024, 768, false}}, {}, true,
      true);
  ASSERT_EQ(content->displays.size(), 2u);
  const auto& right = *content->displays[1];
  EXPECT_EQ(right.displayID, 239u);
  EXPECT_EQ(right.width, 1024);
  EXPECT_EQ(right.height, 768);
  EXPECT_EQ(right.frame.x, 1280.0);
  EXPECT_EQ(right.frame.y, -10.0);
  EXPECT_EQ(right.frame.width, 1024.0);
  EXPECT_TRUE(content->windows.empty());
}

TEST(X11ShareableContentTest, SwitchesLeaveOutDesktopAndOffScreenWindowsAndTransientUiAlways) {
  // Bottom to top, as the server stacks them.
  auto desktop = window(1, "Desk");
  // Windows 1, 2, 3 and 5 each carry one flag that sets them apart from the plain window 4, so a
  // wrong row below points at the flag that was misread.
  desktop.desktop = true;
  auto minimised = window(2, "App");
  minimised.hidden = true;
  auto unmapped = window(3, "App");
  unmapped.viewable = false;
  auto normal = window(4, "App");
  auto tooltip = window(5, "App");
  tooltip.transientUi = true;
  std::vector<WindowInfo> windows{desktop, minimised, unmapped, normal, tooltip};

  // Take the second row: window 1 goes as the desktop, 2 and 3 stay although they are off screen,
  // and the reversed stacking order gives 4, 3, 2. Window 5 is in no row, because no switch brings
  // transient windows back.
  const struct {
    bool excludingDesktop, onScreenOnly;
    std::vector<std::uint32_t> listed;  // front to back
  } cases[] = {
      {true, true, {4}},
      {true, false, {4, 3, 2}},
      {false, true, {4, 1}},
      {false, false, {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "excluding desktop " << c.excludingDesktop
                                    << ", on-screen only " << c.onScreenOnly);
    auto content = buildShareableContent({}, windows, c.excludingDesktop, c.onScreenOnly);
    EXPECT_EQ(ids(*content), c.listed);
    for (auto& w : content->windows) {
      // The flags describe the window and not the request. Being hidden (2) or being unmapped (3)
      // is each enough to count as off screen.
      EXPECT_EQ(w->onScreen, w->windowID == 4 || w->windowID == 1);
      EXPECT_EQ(w->isDesktop, w->windowID == 1);
    }
  }
}

TEST(X11ShareableContentTest, ApplicationsAreTheDistinctOwners) {
  // With no class, no instance name and pid 0 there is nothing to name an owner after. The window
  // must still be listed, just without an application.
  auto anonymous = window(3, "", 0);
  anonymous.instanceName.clear();
  std::vector<WindowInfo> windows{window(1, "org.gnome.Nautilus", 11), window(2, "Firefox", 22),
                                  anonymous, window(4, "org.gnome.Nautilus", 12)};
  auto content = buildShareableContent({}, windows, true, true);
  ASSERT_EQ(content->windows.size(), 4u);
  ASSERT_EQ(content->applications.size(), 2u);
  // Met from the top: Nautilus (window 4) first, then Firefox; one object per owner.
  EXPECT_EQ(content->applications[0]->bundleIdentifier, "org.gnome.Nautilus");
  // Windows 1 and 4 share a class but have pids 11 and 12. They become one application, and the
  // window met first from the top, number 4, supplies the process ID.
  EXPECT_EQ(content->applications[0]->applicationName, "Nautilus");
  EXPECT_EQ(content->applications[0]->processID, 12);
  EXPECT_EQ(content->applications[1]->applicationName, "Firefox");
  EXPECT_EQ(content->windows[0]->owningApplication, content->windows[3]->owningApplication);
  EXPECT_EQ(content->windows[1]->owningApplication, nullptr);  // no class, no process
  EXPECT_EQ(content->windows[0]->title, std::optional<std::string>("Window 4"));
  EXPECT_EQ(content->windows[0]->frame.x, 10.0);
  EXPECT_EQ(content->windows[0]->frame.height, 200.0);
}

TEST(X11ShareableContentTest, ApplicationNamesReadAsAUserReadsThem) {
  // The identifier is the class as it stands, or the instance name when the class is empty. The
  // readable name takes the part after the last dot, turns '-' and '_' into spaces and capitalises
  // each word; "trailing." has nothing after its dot and keeps the whole text.
  const struct {
    const char* className;
    const char* instance;
    const char* identifier;
    const char* name;
  } cases[] = {
      {"Google-chrome", "google-chrome", "Google-chrome", "Google Chrome"},
      {"org.gnome.Nautilus", "nautilus", "org.gnome.Nautilus", "Nautilus"},
      {"firefox_esr", "", "firefox_esr", "Firefox Esr"},
      {"", "xterm", "xterm", "Xterm"},
      {"trailing.", "", "trailing.", "Trailing."},
      {"Zoom", "", "Zoom", "Zoom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.className);
    auto w = window(1, c.className, 0);
    w.instanceName = c.instance;
    EXPECT_EQ(applicationIdentifier(w), c.identifier);
    EXPECT_EQ(applicationName(w), c.name);
  }
}

TEST(X11ShareableContentTest, OwnerWithoutClassIsNamedAfterItsProcess) {
  auto w = window(1, "", ::getpid());
  w.instanceName.clear();
  // The test's own process is sure to exist, and its name is looked up because it depends on how
  // the test binary is called.
  std::string comm = processName(::getpid());
  ASSERT_FALSE(comm.empty());
  EXPECT_EQ(applicationIdentifier(w), comm);
  EXPECT_TRUE(processName(0).empty());
  EXPECT_TRUE(processName(-5).empty());
}

TEST(X11PropertiesTest, TextIsValidUtf8WhateverTheBytes) {
  // Each byte that belongs to no valid sequence becomes its own U+FFFD (EF BF BD), so the two
  // bytes of a cut sequence give two and the three of a surrogate give three. The explicit length
  // 6 keeps the text after the embedded nul.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"W\xC3\xB6rld \xF0\x9F\x8E\xA5", "W\xC3\xB6rld \xF0\x9F\x8E\xA5"},
      {"bad \xFF end", "bad \xEF\xBF\xBD end"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
  // Latin-1 E9 is code point U+00E9, which UTF-8 splits into C3 (its top two bits) and A9 (its low
  // six).
  EXPECT_EQ(latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace scm::x11
