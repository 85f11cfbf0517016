// The X11 desktop against a real X server: Xvfb with two RandR monitors, openbox, and our own
// test client's windows. Each test starts its own server on a private display and stops it.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/default/DefaultServices.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "CaptureModule/platform/x11/X11Peripherals.h"
#include "CaptureModule/platform/x11/X11ScreenCapture.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"
#include "tests/support/Waiting.h"

namespace scm::x11 {
namespace {

using ContentProbe = test::Probe<sc::ShareableContentRef, rt::ErrorRef>;

// Holds one server, one client and the services opened on that server's display; gtest builds a
// new instance for each test, so no test sees another's windows or log. Nothing starts by itself:
// a test calls start(), possibly with options, or fills the members by hand.
class X11DesktopTest : public ::testing::Test {
 protected:
  // Starts the server (and the client); a server that cannot start fails the test with why.
  void start(harness::XServerOptions options = {}) {
    try {
      server = std::make_unique<harness::XServer>(std::move(options));
      // The client connects to the server just made, so the order of these two lines matters. If
      // either constructor throws, the catch below turns it into a test failure that carries the
      // reason.
      client = std::make_unique<harness::TestClient>(*server);
    } catch (const std::exception& e) {
      FAIL() << "cannot start the test X server or its client: " << e.what();
    }
    services = openDesktop(server->display(), {});
    // Tests need connection(), which belongs to the X11 class, so the service is cast down. The
    // cast shares ownership: capture keeps the service alive too and has to be released together
    // with services.
    capture = std::dynamic_pointer_cast<X11ScreenCapture>(services->screenCapture);
    ASSERT_TRUE(capture);
  }

  // Lets go in the reverse order of start(): the desktop and the client drop their connections
  // while the server still runs. gtest calls this after a failed assertion as well, and a pointer
  // that is already empty is simply reset again.
  void TearDown() override {
    capture.reset();
    services.reset();
    client.reset();
    server.reset();
  }

  // One listing through the service; fails the test when it does not complete.
  std::pair<sc::ShareableContentRef, rt::ErrorRef> list(bool excludingDesktop = true,
                                                        bool onScreenOnly = true) {
    ContentProbe probe;
    capture->getShareableContent(excludingDesktop, onScreenOnly, probe.callback());
    auto call = probe.wait();
    EXPECT_TRUE(call) << "the listing never completed";
    // A listing that never completed gives two null refs. That is why callers print "no content"
    // when there is no error to describe.
    if (!call) return {};
    EXPECT_EQ(probe.count(), 1u);
    return {std::get<0>(call->arguments), std::get<1>(call->arguments)};
  }

  // Null means the window is not in the listing, so tests use this both to get at a window and to
  // prove that one was left out.
  static sc::WindowRef find(const sc::ShareableContent& content, std::uint32_t id) {
    for (auto& w : content.windows)
      if (w->windowID == id) return w;
    return nullptr;
  }

  // Exists from the construction of the fixture, before start() runs, so it also holds the lines
  // logged while the desktop opens.
  rt::CapturedLog log;
  std::unique_ptr<harness::XServer> server;
  std::unique_ptr<harness::TestClient> client;
  std::shared_ptr<platform::Services> services;
  std::shared_ptr<X11ScreenCapture> capture;
};

TEST_F(X11DesktopTest, ContentListsBothMonitorsAndTheClientsWindowsWithTheirOwner) {
  start();
  harness::WindowSpec first{.title = "Erstes Fenster ✓", .x = 100, .y = 100};
  first.setNetWmPid = false;  // the pid must come from the X server (X-Resource)
  // At x 1400 this window lies on the second monitor, which begins at x 1280. Each of the two
  // windows lacks one property, so each takes a different fallback.
  harness::WindowSpec second{
      .title = "Second window", .x = 1400, .y = 200, .width = 400, .height = 300};
  second.setNetWmName = false;  // the title only in WM_NAME
  auto firstId = client->open(first);
  auto secondId = client->open(second);

  auto [content, error] = list();
  ASSERT_TRUE(content) << (error ? error->description() : "no content");
  ASSERT_EQ(content->displays.size(), 2u);
  const auto& left = *content->displays[0];
  const auto& right = *content->displays[1];
  EXPECT_NE(left.displayID, right.displayID);
  EXPECT_EQ(std::make_tuple(left.width, left.height, left.frame.x, left.frame.y),
            std::make_tuple(1280, 720, 0.0, 0.0));
  // Frames share one coordinate space across the monitors: the right one begins at x 1280, exactly
  // where the left one, 1280 wide, ends.
  EXPECT_EQ(std::make_tuple(right.width, right.height, right.frame.x, right.frame.y,
                            right.frame.width, right.frame.height),
            std::make_tuple(1024, 768, 1280.0, 0.0, 1024.0, 768.0));

  // The first window was opened without a size, so 320 x 240 is what a WindowSpec has by default;
  // the second asked for 400 x 300.
  const struct {
    std::uint32_t id;
    const char* title;
    int width, height;
  } expected[] = {{firstId, "Erstes Fenster ✓", 320, 240}, {secondId, "Second window", 400, 300}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    auto w = find(*content, e.id);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, std::optional<std::string>(e.title));
    // The position is asked from the client instead of being taken from the spec, because a window
    // manager may place a window elsewhere than requested. The size is compared with the fixed
    // numbers.
    auto g = client->geometry(e.id);
    EXPECT_EQ(std::make_tuple(w->frame.x, w->frame.y, w->frame.width, w->frame.height),
              std::make_tuple(double(g.x), double(g.y), double(e.width), double(e.height)));
    EXPECT_TRUE(w->onScreen);
    ASSERT_TRUE(w->owningApplication);
    EXPECT_EQ(w->owningApplication->bundleIdentifier, "ScmClient");
    EXPECT_EQ(w->owningApplication->applicationName, "ScmClient");
    EXPECT_EQ(w->owningApplication->processID, client->pid());
  }
  // Front to back: the window opened last is on top.
  EXPECT_EQ(content->windows.front()->windowID, secondId);
  auto apps = content->applications;
  auto ours = std::find_if(apps.begin(), apps.end(),
                           [](auto& a) { return a->bundleIdentifier == "ScmClient"; });
  ASSERT_NE(ours, apps.end());
  // Two windows of one program must give one application entry, not one per window.
  EXPECT_EQ(std::count_if(apps.begin(), apps.end(),
                          [](auto& a) { return a->bundleIdentifier == "ScmClient"; }),
            1);
  EXPECT_EQ((*ours)->processID, client->pid());
}

// What a window is to its program, and who owns it, stay the same when the program starts
// again: the role is WM_WINDOW_ROLE, the application its WM_CLASS, whatever the process.
TEST_F(X11DesktopTest, AWindowsRoleAndApplicationOutliveItsProcess) {
  start();
  const harness::WindowSpec wanted{.title = "Compose", .x = 100, .y = 100, .role = "composer"};
  const std::uint32_t first = client->open(wanted);
  // The counterpart without a role: it must come back as nullopt, so that a missing role is not
  // mistaken for an empty one.
  const std::uint32_t plain = client->open({.title = "No role", .x = 500, .y = 100});
  auto [before, error] = list();
  ASSERT_TRUE(before) << (error ? error->description() : "no content");
  auto composer = find(*before, first);
  ASSERT_TRUE(composer);
  EXPECT_EQ(composer->role, std::optional<std::string>("composer"));
  ASSERT_TRUE(find(*before, plain));
  EXPECT_EQ(find(*before, plain)->role, std::nullopt);
  ASSERT_TRUE(composer->owningApplication);
  // Read now because the client object that knows it is destroyed next. The later comparison needs
  // it to prove that a different process owns the reopened window.
  const int firstPid = client->pid();

  // The program ends and starts again, with the same window.
  client.reset();
  try {
    // Only the client is replaced. Server, services and connection stay, so the second listing has
    // to notice the change through a desktop that was already open.
    client = std::make_unique<harness::TestClient>(*server);
  } catch (const std::exception& e) {
    FAIL() << "cannot start the test client again: " << e.what();
  }
  const std::uint32_t again = client->open(wanted);
  auto [after, failure] = list();
  ASSERT_TRUE(after) << (failure ? failure->description() : "no content");
  // (The server hands the new connection the ids of the one that ended, so the window's number
  // may well come back too.)
  auto reopened = find(*after, again);
  ASSERT_TRUE(reopened);
  // Both windows of the ended process, "Compose" and "No role", must be gone; only the reopened
  // one is left.
  EXPECT_EQ(after->windows.size(), 1u);
  EXPECT_EQ(reopened->role, std::optional<std::string>("composer"));
  ASSERT_TRUE(reopened->owningApplication);
  EXPECT_NE(reopened->owningApplication->processID, firstPid);
  // Without this check the comparison below would also pass if both identifiers were empty.
  EXPECT_FALSE(reopened->owningApplication->bundleIdentifier.empty());
  EXPECT_EQ(reopened->owningApplication->bundleIdentifier,
            composer->owningApplication->bundleIdentifier);
}

TEST_F(X11DesktopTest, DesktopMinimisedAndTransientWindowsFollowTheSwitches) {
  start();
  auto normal = client->open({.title = "Normal", .x = 50, .y = 50});
  harness::WindowSpec desktopSpec{.title = "Desktop", .width = 1280, .height = 720};
  desktopSpec.desktopType = true;
  auto desktop = client->open(desktopSpec);
  harness::WindowSpec tooltipSpec{
      .title = "Tooltip", .x = 300, .y = 300, .width = 120, .height = 30};
  // The window manager does not manage override-redirect windows; menus and tooltips are made this
  // way. The test expects such a window in none of the listings.
  tooltipSpec.overrideRedirect = true;
  auto tooltip = client->open(tooltipSpec);
  auto minimised = client->open({.title = "Minimised", .x = 600, .y = 100});
  client->minimize(minimised);

  // The two switches work independently: the desktop window is listed exactly when
  // excludingDesktop is false, the minimised one exactly when onScreenOnly is false. With {true,
  // false}, for example, the desktop is left out and the minimised window is present.
  const struct {
    bool excludingDesktop, onScreenOnly;
    bool desktopListed, minimisedListed;
  } cases[] = {
      {true, true, false, false},
      {true, false, false, true},
      {false, true, true, false},
      {false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "excluding desktop " << c.excludingDesktop
                                    << ", on-screen only " << c.onScreenOnly);
    auto [content, error] = list(c.excludingDesktop, c.onScreenOnly);
    ASSERT_TRUE(content) << (error ? error->description() : "no content");
    EXPECT_TRUE(find(*content, normal));
    EXPECT_FALSE(find(*content, tooltip));  // never a capturable source
    EXPECT_EQ(find(*content, desktop) != nullptr, c.desktopListed);
    auto m = find(*content, minimised);
    EXPECT_EQ(m != nullptr, c.minimisedListed);
    // Where a minimised window is listed at all, it must be marked as not on screen, so that a
    // caller can tell it from a visible one.
    if (m) {
      EXPECT_FALSE(m->onScreen);
    }
    if (auto d = find(*content, desktop)) {
      EXPECT_TRUE(d->isDesktop);
    }
  }
  // The all-content form lists everything but transient windows.
  ContentProbe probe;
  // This overload takes no switches and must give the same choice as the {false, false} case
  // above.
  capture->getShareableContent(probe.callback());
  auto call = probe.wait();
  ASSERT_TRUE(call);
  auto all = std::get<0>(call->arguments);
  ASSERT_TRUE(all);
  EXPECT_TRUE(find(*all, desktop) && find(*all, minimised) && !find(*all, tooltip));
}

TEST_F(X11DesktopTest, WithoutAWindowManagerTheTreeGivesTheWindowsInStackingOrder) {
  harness::XServerOptions options;
  // With no window manager running, nobody publishes a list of client windows on the root, so both
  // the windows and their order have to come from the server's own window tree.
  options.windowManager = false;
  start(std::move(options));
  auto lower = client->open({.title = "Lower", .x = 10, .y = 10});
  // Overlaps the lower window, which at 320 x 240 from (10, 10) reaches to (330, 250), while this
  // one begins at (200, 150).
  auto upper = client->open({.title = "Upper", .x = 200, .y = 150, .width = 400, .height = 200});
  // Called directly because the raw query is what is tested here. Its order is bottom to top, the
  // opposite of the front-to-back order in the shareable content.
  auto windows = queryWindows(*capture->connection());
  std::vector<std::uint32_t> order;
  // Other windows in the tree are skipped; only the relative order of these two counts.
  for (auto& w : windows)
    if (w.id == lower || w.id == upper) order.push_back(w.id);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{lower, upper}));  // bottom to top
  auto it = std::find_if(windows.begin(), windows.end(), [&](auto& w) { return w.id == upper; });
  ASSERT_NE(it, windows.end());
  // The requested geometry can be compared as it stands, since no window manager is there to move
  // or frame the window.
  EXPECT_EQ(std::make_tuple(it->x, it->y, it->width, it->height),
            std::make_tuple(200, 150, 400, 200));
  EXPECT_EQ(it->title, std::optional<std::string>("Upper"));
  EXPECT_EQ(it->pid, client->pid());
  EXPECT_EQ(it->className, "ScmClient");
}

TEST_F(X11DesktopTest, AStaleWindowIsAnErrorOfItsOwnRequestOnly) {
  start();
  auto gone = client->open({.title = "Soon gone"});
  auto kept = client->open({.title = "Kept", .x = 400});
  client->close(gone);
  auto& connection = *capture->connection();
  rt::ErrorRef error;
  // The id was valid until the close above, so the server answers this request with an error. It
  // must arrive as a null reply plus an error, and the connection must stay usable, which the
  // listing below proves.
  auto geometry = connection.reply<xcb_get_geometry_reply_t>(
      xcb_get_geometry(connection.xcb(), gone), &error, "GetGeometry");
  EXPECT_FALSE(geometry);
  ASSERT_TRUE(error);
  EXPECT_EQ(xErrorCode(error), 9) << error->description();  // BadDrawable
  EXPECT_FALSE(connection.lost());
  auto [content, listError] = list();
  ASSERT_TRUE(content);
  EXPECT_FALSE(find(*content, gone));
  EXPECT_TRUE(find(*content, kept));
}

TEST_F(X11DesktopTest, WindowsClosingWhileTheyAreListedAreLeftOutWithoutFailingTheListing) {
  start();
  std::vector<std::uint32_t> windows;
  for (int i = 0; i < 12; ++i)
    windows.push_back(client->open({.title = "Closing " + std::to_string(i), .x = 30 * i}));
  std::atomic<bool> closed{false};
  // A jthread joins when it is destroyed. If an ASSERT leaves the test early, the thread therefore
  // still ends before the flag and the window list it refers to, both declared above it.
  std::jthread closer([&] {
    for (auto w : windows) client->close(w);
    closed = true;
  });
  int listings = 0;
  // The body runs before the flag is tested, so at least one listing takes place even if the
  // closer finishes first.
  do {
    auto [content, error] = list(false, false);
    ++listings;
    ASSERT_TRUE(content) << (error ? error->description() : "no content");
    for (auto& w : content->windows) {
      if (w->owningApplication && w->owningApplication->bundleIdentifier == "ScmClient") {
        // A window may vanish between being found and being read. It must then be missing from the
        // listing altogether, not appear half read without its title.
        ASSERT_TRUE(w->title);
        EXPECT_EQ(w->title->rfind("Closing ", 0), 0u);
      }
    }
  } while (!closed);
  closer.join();
  // After the join every close has been made, so from here on none of the twelve windows may be
  // listed.
  auto [after, error] = list(false, false);
  ASSERT_TRUE(after);
  for (auto w : windows) EXPECT_FALSE(find(*after, w));
  EXPECT_GE(listings, 1);
}

TEST_F(X11DesktopTest, AKilledServerFailsListingsClearlyAndTellsSubscribersOnce) {
  start();
  client->open({.title = "Before the end"});
  std::atomic<int> losses{0};
  // A null event is how a subscriber learns that the connection is lost; real events are ignored
  // here. The handler refers to losses, which is declared first and so outlives the subscription.
  auto subscription = capture->connection()->subscribe([&](const xcb_generic_event_t* event) {
    if (!event) ++losses;
  });
  EXPECT_TRUE(services->screenCaptureAccess->preflight());
  // The client goes first, so that it closes its connection while the server is still there.
  client.reset();
  server->killServer();
  // The loss reaches the handler some time after the kill, so the count is polled.
  EXPECT_TRUE(test::eventually([&] { return losses.load() == 1; }));
  auto [content, error] = list();
  EXPECT_FALSE(content);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kErrorDomain);
  EXPECT_EQ(error->code(), kErrorConnectionLost);
  EXPECT_NE(error->localizedDescription().find(server->display()), std::string::npos)
      << error->localizedDescription();
  EXPECT_FALSE(services->screenCaptureAccess->preflight());
  // The direct queries report the loss by throwing, while the listing above hands it to its
  // callback as an error.
  EXPECT_THROW(queryMonitors(*capture->connection()), rt::Failure);
  EXPECT_THROW(queryWindows(*capture->connection()), rt::Failure);
  // Requests made after the loss are never sent; waiting for them says so and reads nothing.
  auto& connection = *capture->connection();
  rt::ErrorRef late;
  EXPECT_FALSE(connection.reply<xcb_get_geometry_reply_t>(
      xcb_get_geometry(connection.xcb(), connection.screen().root), &late, "GetGeometry"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->code(), kErrorConnectionLost);
  // Cleared so that the error of the first request cannot pass for the error of the second.
  late.reset();
  EXPECT_FALSE(connection.check(xcb_map_window_checked(connection.xcb(), connection.screen().root),
                                &late, "MapWindow"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->code(), kErrorConnectionLost);
  subscription.reset();
  // The failed listing, queries and requests after the loss must not have announced it again. The
  // subscription has already been let go, so the count can no longer change.
  EXPECT_EQ(losses.load(), 1);
}

TEST_F(X11DesktopTest, AServerThatStopsAnsweringFailsTheListingInsteadOfHanging) {
  start();
  client->open({.title = "Frozen"});
  // A stopped process keeps its sockets open, so the connection does not count as lost; answers
  // just stop coming. Only a time limit can end the listing, hence kErrorTimedOut below and not
  // kErrorConnectionLost.
  ASSERT_EQ(::kill(server->serverPid(), SIGSTOP), 0);
  // The outcome is checked only after SIGCONT, so that a failing ASSERT cannot leave the server
  // frozen when TearDown stops it.
  auto [content, error] = list();
  ::kill(server->serverPid(), SIGCONT);
  EXPECT_FALSE(content);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kErrorTimedOut) << error->description();
  EXPECT_NE(error->localizedDescription().find("did not answer in time"), std::string::npos);
  // The server answers again: so does the desktop.
  auto [again, laterError] = list();
  EXPECT_TRUE(again) << (laterError ? laterError->description() : "");
}

TEST_F(X11DesktopTest, SubscribersSeeEventsUntilTheyLetGo) {
  start();
  auto& connection = *capture->connection();
  // Asks for events about the children of the root. X11 selects events per connection, so this has
  // to be done on the desktop's own connection for its subscribers to see windows being mapped.
  std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  rt::ErrorRef error;
  ASSERT_TRUE(
      connection.check(xcb_change_window_attributes_checked(
                           connection.xcb(), connection.screen().root, XCB_CW_EVENT_MASK, &mask),
                       &error, "ChangeWindowAttributes"))
      << error->description();
  auto maps = std::make_shared<std::atomic<int>>(0);
  auto later = std::make_shared<std::atomic<int>>(0);
  // The top bit of response_type marks events sent by another client, so it is masked off before
  // the comparison. The null test covers the call that reports a lost connection.
  auto isMap = [](const xcb_generic_event_t* e) {
    return e && (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
  };
  auto first = connection.subscribe([maps, isMap](auto* e) {
    if (isMap(e)) ++*maps;
  });
  client->open({.title = "One"});
  EXPECT_TRUE(test::eventually([&] { return maps->load() > 0; }));
  first.reset();  // returns once no call of the handler runs; none comes after
  int seen = maps->load();
  auto second = connection.subscribe([later, isMap](auto* e) {
    if (isMap(e)) ++*later;
  });
  client->open({.title = "Two"});
  // Waiting for the second handler proves that the map event of "Two" was delivered. Only then
  // does an unchanged count of the first handler mean anything.
  EXPECT_TRUE(test::eventually([&] { return later->load() > 0; }));
  EXPECT_EQ(maps->load(), seen);
}

// The module's catalogue, source resolution and display-id validation, unchanged, on X11.
TEST_F(X11DesktopTest, TheModuleListsResolvesAndValidatesRealSources) {
  start();
  auto small = client->open({.title = "Small", .x = 20, .y = 20, .width = 200, .height = 150});
  auto large = client->open({.title = "Large", .x = 300, .y = 60, .width = 640, .height = 480});
  auto closed = client->open({.title = "Closed", .x = 900, .y = 300});
  // Leaves an id that was real but no longer names a window, for the "Window not found" case
  // below.
  client->close(closed);
  auto manager = manager::ScreenCaptureManager::create(services);
  auto [content, error] = list();
  ASSERT_TRUE(content);
  std::string leftId = std::to_string(content->displays[0]->displayID);
  std::string rightId = std::to_string(content->displays[1]->displayID);

  test::Probe<rt::ErrorRef, std::optional<rt::Array>> sources;
  manager->getAvailableSources(sources.callback());
  auto listed = sources.wait();
  ASSERT_TRUE(listed);
  ASSERT_FALSE(std::get<0>(listed->arguments));
  const rt::Array& entries = *std::get<1>(listed->arguments);
  // Two displays and one application make at least three entries; the displays come first.
  ASSERT_GE(entries.size(), 3u);
  // Gives strings and integers as text so that one comparison serves both. A missing key gives an
  // empty string and a value of another type "?", so either shows up as a mismatch.
  auto field = [](const rt::Value& entry, const char* key) {
    auto& d = *entry.dictionary();
    auto it = d.find(key);
    if (it == d.end()) return std::string();
    if (auto* text = it->second.string()) return *text;
    if (auto* number = it->second.get<std::int64_t>()) return std::to_string(*number);
    return std::string("?");
  };
  EXPECT_EQ(field(entries[0], "name"), "Экран 1");
  EXPECT_EQ(field(entries[0], "id"), leftId);
  EXPECT_EQ(field(entries[1], "id"), rightId);
  // Our client is one application, represented by its largest window.
  auto app = std::find_if(entries.begin(), entries.end(),
                          [&](auto& e) { return field(e, "bundleId") == "ScmClient"; });
  ASSERT_NE(app, entries.end());
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [&](auto& e) { return field(e, "bundleId") == "ScmClient"; }),
            1);
  EXPECT_EQ(field(*app, "type"), "window");
  // Of the client's two open windows, 640 x 480 is 307200 pixels and 200 x 150 is 30000, so the
  // application carries the id, title and size of "Large".
  EXPECT_EQ(field(*app, "id"), std::to_string(large));
  EXPECT_EQ(field(*app, "name"), "ScmClient");
  EXPECT_EQ(field(*app, "title"), "Large");
  EXPECT_EQ(field(*app, "width"), "640");
  EXPECT_EQ(field(*app, "height"), "480");
  (void)small;

  // A display resolves by its bare number or with the "screen:" prefix, an application by its
  // bundle identifier.
  const struct {
    std::string type, id;
    std::string error;  // empty: resolves
  } cases[] = {
      {"display", rightId, ""},
      {"screen", "screen:" + leftId, ""},
      {"window", std::to_string(large), ""},
      {"application", "ScmClient", ""},
      {"window", std::to_string(closed), "Window not found"},
      {"application", "NoSuchApp", "Application not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    test::Probe<rt::ErrorRef> done;
    manager->setCaptureSource(rt::Dictionary{{"type", c.type}, {"id", c.id}}, done.callback());
    auto call = done.wait();
    ASSERT_TRUE(call);
    auto failure = std::get<0>(call->arguments);
    EXPECT_EQ(failure ? failure->localizedDescription() : "", c.error);
  }

  test::Probe<std::string> report;
  manager->debugDisplayInfo(report.callback());
  auto text = report.wait();
  ASSERT_TRUE(text);
  EXPECT_NE(std::get<0>(text->arguments)
                .find("Number of displays: 2\n\nDisplay #1:\n  - Display ID: " + leftId +
                      "\n  - Size: 1280 x 720\n  - Frame: (0.0, "
                      "0.0, 1280.0, 720.0)\n"),
            std::string::npos)
      << std::get<0>(text->arguments);

  // "7" has a valid form but matches no display, so the message lists the ids that exist, in
  // listing order. "window:7" has the wrong prefix and is turned down for its format before any
  // lookup matters.
  const struct {
    std::string id;
    bool valid;
    std::string message;
  } validations[] = {
      {rightId, true, "Display " + rightId + " found"},
      {"display:" + leftId, true, "Display " + leftId + " found"},
      {"7", false, "Display 7 not found. Available: " + leftId + ", " + rightId},
      {"window:7", false, "Invalid ID format: window:7"},
  };
  for (const auto& v : validations) {
    SCOPED_TRACE(v.id);
    test::Probe<bool, std::string> answer;
    manager->validateSourceId(v.id, answer.callback());
    auto call = answer.wait();
    ASSERT_TRUE(call);
    EXPECT_EQ(std::get<0>(call->arguments), v.valid);
    EXPECT_EQ(std::get<1>(call->arguments), v.message);
  }
}

TEST_F(X11DesktopTest, APlatformWithoutPeripheralsAnswersAsASystemWithoutThem) {
  start();
  // Each missing peripheral is said once, when the desktop opens.
  auto lines = log.entries();
  for (const char* line :
       {"ℹ️ X11 desktop: no sound server backend; system audio and the microphone are "
        "unavailable",
        "ℹ️ X11 desktop: no toolkit backend; the chooser dialog is cancelled and settings "
        "pages "
        "open nothing",
        "ℹ️ X11 desktop: no system picker; starting the picker fails"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  list();
  EXPECT_EQ(log.entries().size(), lines.size());  // nothing more for the listing

  auto& media = *services->mediaCapture;
  // Having no sound backend is not a refusal: access is authorised and granted, and the lack shows
  // only in the null default device.
  EXPECT_EQ(media.authorizationStatus(sys::kMediaTypeAudio), sys::kAuthorizationAuthorized);
  EXPECT_FALSE(media.defaultDevice(sys::kMediaTypeAudio));
  test::Probe<bool> access;
  media.requestAccess(sys::kMediaTypeAudio, access.callback());
  auto granted = access.wait();
  ASSERT_TRUE(granted);
  EXPECT_TRUE(std::get<0>(granted->arguments));

  sys::Alert alert;
  alert.accessoryView = std::make_shared<sys::PopUpButton>(sys::Rect{0, 0, 300, 24}, false);
  alert.accessoryView->addItemsWithTitles({"Экран 1"});
  EXPECT_EQ(services->userInterface->runModal(alert), kDialogCancelledResponse);
  // A cancelled dialog must leave nothing selected, so that the caller cannot take the first entry
  // for a choice.
  EXPECT_EQ(alert.accessoryView->indexOfSelectedItem(), -1);

  struct Observer : sc::ContentSharingPickerObserver {
    void contentSharingPickerDidUpdate(sc::ContentSharingPicker&, const sc::ContentFilterRef&,
                                       const sc::StreamRef&) override {}
    void contentSharingPickerDidCancel(sc::ContentSharingPicker&, const sc::StreamRef&) override {}
    void contentSharingPickerStartDidFail(const rt::ErrorRef& error) override {
      failed.callback()(error);
    }
    test::Probe<rt::ErrorRef> failed;
  };
  auto observer = std::make_shared<Observer>();
  auto picker = capture->sharedPicker();
  EXPECT_EQ(picker, capture->sharedPicker());
  // Added before the picker is activated, because the activation is what reports the failure.
  picker->addObserver(observer);
  picker->setActive(true);
  auto failure = observer->failed.wait();
  ASSERT_TRUE(failure);
  ASSERT_TRUE(std::get<0>(failure->arguments));
  EXPECT_EQ(std::get<0>(failure->arguments)->domain(), kErrorDomain);
  picker->setActive(false);
  picker->removeObserver(observer.get());
}

// Does not use start(), which opens the desktop without peripherals; this test needs its own
// picker factory and no client. capture stays null, which TearDown accepts.
TEST_F(X11DesktopTest, TheSharedPickerComesFromTheToolkitsFactoryOnce) {
  try {
    server = std::make_unique<harness::XServer>();
  } catch (const std::exception& e) {
    FAIL() << "cannot start the test X server: " << e.what();
  }
  auto made = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::weak_ptr<sc::ScreenCaptureService>>();
  DesktopPeripherals peripherals;
  peripherals.makePicker = [made, seen](std::weak_ptr<sc::ScreenCaptureService> service) {
    ++*made;
    *seen = service;
    return makeUnavailablePicker(pickerUnavailableError());
  };
  services = openDesktop(server->display(), std::move(peripherals));
  auto picker = services->screenCapture->sharedPicker();
  EXPECT_EQ(services->screenCapture->sharedPicker(), picker);
  EXPECT_EQ(made->load(), 1);
  EXPECT_EQ(seen->lock(), services->screenCapture);
  // The picker holds the service weakly: nothing keeps the desktop alive past its services.
  std::weak_ptr<sc::ScreenCaptureService> service = services->screenCapture;
  services.reset();
  // The local picker is still held at this point, so the service can only have expired if the
  // picker does not own it.
  EXPECT_TRUE(service.expired());
}

TEST(X11DesktopOpenTest, ADisplayThatCannotBeOpenedIsAClearError) {
  try {
    openDesktop(":64999", {});
    FAIL() << "opened a display that does not exist";
  } catch (const rt::Failure& failure) {
    EXPECT_EQ(failure.error()->domain(), kErrorDomain);
    EXPECT_EQ(failure.error()->code(), kErrorNoDisplay);
    EXPECT_NE(failure.error()->localizedDescription().find("\":64999\""), std::string::npos)
        << failure.error()->localizedDescription();
  }
  // A desktop asked for but not there fails every call with that reason.
  auto reason = rt::makeError(std::string(kErrorDomain), kErrorNoDisplay, "no display here");
  auto services = unavailableDesktop(reason);
  EXPECT_FALSE(services->screenCaptureAccess->preflight());
  ContentProbe probe;
  services->screenCapture->getShareableContent(true, true, probe.callback());
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_FALSE(std::get<0>(call->arguments));
  EXPECT_EQ(std::get<1>(call->arguments), reason);
  // Even with null arguments there is a stream to call. The reason arrives through startCapture,
  // the same way as any other failed start.
  auto stream = services->screenCapture->makeStream(nullptr, nullptr, nullptr);
  test::Probe<rt::ErrorRef> started;
  stream->startCapture(started.callback());
  auto start = started.wait();
  ASSERT_TRUE(start);
  EXPECT_EQ(std::get<0>(start->arguments), reason);
}

// The process default: one whole platform, X11 when a display opens, else the simulated one.
TEST_F(X11DesktopTest, TheProcessDefaultIsX11WhenADisplayOpensElseTheSimulatedDesktop) {
  start();
  auto isX11 = [](const std::shared_ptr<platform::Services>& s) {
    return std::dynamic_pointer_cast<X11ScreenCapture>(s->screenCapture) != nullptr;
  };
  // An empty request means choose automatically and fall back to the simulated desktop. "sim" wins
  // even over a display that would open, and "x11" never falls back. Only the start of the line is
  // compared, since some lines go on with a reason that varies.
  const struct {
    std::string requested, display;
    bool x11;
    std::string linePrefix;
  } cases[] = {
      {"", server->display(), true, "ℹ️ Platform: X11 desktop on display " + server->display()},
      {"", "", false, "ℹ️ Platform: simulated desktop (no X display: "},
      {"", ":64998", false, "ℹ️ Platform: simulated desktop (no X display: "},
      {"sim", server->display(), false, "ℹ️ Platform: simulated desktop (SCM_PLATFORM=sim)"},
      {"x11", server->display(), true, "ℹ️ Platform: X11 desktop on display "},
      {"x11", "", false, "❌ Platform: X11 desktop requested (SCM_PLATFORM=x11) but unavailable: "},
      {"mir", "", false, "⚠️ Platform: unknown SCM_PLATFORM=mir (use wayland, x11 or sim)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested + " on '" + c.display + "'");
    // Drops the lines of start() and of earlier cases, which could otherwise match the expected
    // prefix.
    log.clear();
    auto chosen = platform::chooseDefaultServices(c.requested, c.display);
    // Each choice, including the unavailable desktop, must supply all four services, so that
    // callers need no null checks.
    ASSERT_TRUE(chosen && chosen->screenCapture && chosen->screenCaptureAccess &&
                chosen->mediaCapture && chosen->userInterface);
    EXPECT_EQ(isX11(chosen), c.x11);
    auto lines = log.entries();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](auto& l) {
      return l.rfind(c.linePrefix, 0) == 0;
    })) << testing::PrintToString(lines);
  }
  // Asked for X11 without a display: not simulated, every call fails with the reason.
  auto unavailable = platform::chooseDefaultServices("x11", "");
  EXPECT_FALSE(unavailable->screenCaptureAccess->preflight());
  ContentProbe probe;
  unavailable->screenCapture->getShareableContent(true, true, probe.callback());
  auto call = probe.wait();
  ASSERT_TRUE(call);
  ASSERT_TRUE(std::get<1>(call->arguments));
  EXPECT_EQ(std::get<1>(call->arguments)->code(), kErrorNoDisplay);
}

}  // namespace
}  // namespace scm::x11
