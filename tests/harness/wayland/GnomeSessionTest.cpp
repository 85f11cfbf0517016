// The headless GNOME session of the Wayland tests: it starts, answers on its private bus, lets
// a seeded restore token start a ScreenCast without a dialog, and leaves nothing running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "programs/harness/GnomeSession.h"
#include "programs/harness/PortalScreenCast.h"
#include "programs/harness/SessionBus.h"
#include "programs/harness/WaylandTestClient.h"

namespace scm::harness {
namespace {

using Component = GnomeSession::Component;
using namespace std::chrono_literals;

bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

TEST(GnomeSession, StartsOnPrivateSocketsAndStopsEverythingItStarted) {
  std::vector<pid_t> pids;
  std::string folder;
  {
    GnomeSession session;
    folder = session.folder();
    EXPECT_EQ(session.waylandDisplay().rfind(session.runtimeDir() + "/wayland-", 0), 0u)
        << session.waylandDisplay();
    EXPECT_TRUE(std::filesystem::is_empty(session.stateHome()));
    SessionBus bus(session.busAddress());
    // Nothing is activated on this bus: a name nobody owns stays unowned after a call to it.
    EXPECT_FALSE(
        bus.tryCall({"org.freedesktop.impl.portal.desktop.gtk", "/org/freedesktop/portal/desktop",
                     "org.freedesktop.DBus.Peer", "Ping"},
                    nullptr)
            .has_value());
    for (Component c : {Component::compositor, Component::portal, Component::portalBackend,
                        Component::pipewire}) {
      pids.push_back(session.pid(c));
      EXPECT_TRUE(processExists(pids.back()));
    }
    EXPECT_EQ(bus.ownerPid("org.freedesktop.portal.Desktop"), session.pid(Component::portal));
    EXPECT_EQ(bus.ownerPid("org.gnome.Mutter.ScreenCast"), session.pid(Component::compositor));
  }
  for (pid_t pid : pids) EXPECT_FALSE(processExists(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// A seeded token makes Start answer at once; an unknown one would show the dialog.
struct SeedCase {
  const char* name;
  GnomeSessionOptions::Compositor compositor;
};
class SeededToken : public testing::TestWithParam<SeedCase> {};

TEST_P(SeededToken, MonitorStartPassesWithoutADialog) {
  GnomeSessionOptions options;
  options.compositor = GetParam().compositor;
  GnomeSession session(options);
  const std::string token = "00000000-0000-4000-8000-0000000000c1";
  session.seedMonitorToken(token);
  SessionBus bus(session.busAddress());
  PortalScreenCast cast(bus);
  cast.selectSources({.types = 1, .cursorMode = 2, .persistMode = 2, .restoreToken = token});
  // Far shorter than a person needs, far longer than a restore takes.
  PortalStart started = cast.start(10s);
  ASSERT_EQ(started.response, 0u);
  EXPECT_EQ(started.sourceType, 1u);
  EXPECT_NE(started.node, 0u);
  EXPECT_EQ(started.width, options.width);
  EXPECT_EQ(started.height, options.height);
  EXPECT_FALSE(started.restoreToken.empty());
  int fd = cast.openPipeWireRemote();
  EXPECT_GE(fd, 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Compositors, SeededToken,
    testing::Values(SeedCase{"mutter", GnomeSessionOptions::Compositor::mutter},
                    SeedCase{"gnomeShell", GnomeSessionOptions::Compositor::gnomeShell}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GnomeSession, ImpossibleMonitorIsRefusedClearly) {
  GnomeSessionOptions options;
  options.width = 0;
  try {
    GnomeSession session(options);
    FAIL() << "a 0-wide monitor was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not usable"), std::string::npos) << e.what();
  }
}

TEST(GnomeSession, KilledComponentIsGoneAndTheRestStops) {
  GnomeSession session;
  pid_t backend = session.pid(Component::portalBackend);
  session.kill(Component::portalBackend);
  EXPECT_FALSE(processExists(backend));
  SessionBus bus(session.busAddress());
  // No new backend is started behind the session's back.
  EXPECT_FALSE(bus.nameHasOwner("org.freedesktop.impl.portal.desktop.gnome"));
}

// The real dialog, answered as a person would: Share gives the chosen source and a token that
// later starts without the dialog; Cancel gives the user's refusal.
struct DialogCase {
  const char* name;
  GnomeSessionOptions::Compositor compositor;
  std::uint32_t types;
  DialogPage page;
  bool share;
  std::uint32_t expectedResponse, expectedSource;
};
class DialogAnswer : public testing::TestWithParam<DialogCase> {};

TEST_P(DialogAnswer, AnswersTheRealDialog) {
  const DialogCase& c = GetParam();
  GnomeSessionOptions options;
  options.compositor = c.compositor;
  options.apps = {{"org.scm.DialogTest", WaylandTestClient::program(), "dialog test"}};
  GnomeSession session(options);
  // A window of a known app id, for the window page.
  WaylandTestClient client(session);
  client.open({"scm dialog test", "org.scm.DialogTest", 300, 200, 2});
  SessionBus bus(session.busAddress());
  PortalStart started;
  {
    PortalScreenCast cast(bus);
    cast.selectSources({.types = c.types, .cursorMode = 2, .persistMode = 2, .restoreToken = ""});
    std::string answerError;
    std::jthread answer([&] {
      try {
        session.answerDialog(c.share, 0, c.page);
      } catch (const std::exception& e) {
        answerError = e.what();
      }
    });
    std::string startError;
    try {
      started = cast.start(60s);
    } catch (const std::exception& e) {
      startError = e.what();
    }
    answer.join();
    ASSERT_EQ(answerError, "");
    ASSERT_EQ(startError, "");
    ASSERT_EQ(started.response, c.expectedResponse);
  }
  if (!c.share) return;
  EXPECT_EQ(started.sourceType, c.expectedSource);
  ASSERT_FALSE(started.restoreToken.empty());
  // What the user chose is remembered: the token starts again at once.
  PortalScreenCast again(bus);
  again.selectSources(
      {.types = c.types, .cursorMode = 2, .persistMode = 2, .restoreToken = started.restoreToken});
  EXPECT_EQ(again.start(10s).response, 0u);
}

using Compositor = GnomeSessionOptions::Compositor;
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogAnswer,
    testing::Values(
        DialogCase{"ShareMonitor", Compositor::mutter, 1, DialogPage::asShown, true, 0, 1},
        DialogCase{"CancelMonitor", Compositor::mutter, 1, DialogPage::asShown, false, 1, 0},
        DialogCase{"ShareWindow", Compositor::gnomeShell, 3, DialogPage::window, true, 0, 2},
        DialogCase{"ShareScreenOfBoth", Compositor::gnomeShell, 3, DialogPage::monitor, true, 0, 1},
        DialogCase{"CancelWindow", Compositor::gnomeShell, 2, DialogPage::asShown, false, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scm::harness
