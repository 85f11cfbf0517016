// The headless GNOME session of the Wayland tests: it starts, answers on its private bus, lets
// a seeded restore token start a ScreenCast without a dialog, and leaves nothing running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "programs/harness/GnomeSession.h"
#include "programs/harness/PortalScreenCast.h"
#include "programs/harness/SessionBus.h"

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
    EXPECT_FALSE(bus.tryCall({"org.freedesktop.impl.portal.desktop.gtk", "/org/freedesktop/portal/desktop",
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

INSTANTIATE_TEST_SUITE_P(Compositors, SeededToken,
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

}  // namespace
}  // namespace scm::harness
