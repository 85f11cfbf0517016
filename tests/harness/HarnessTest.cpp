// The harness itself: a private X server with exactly the monitors asked for, a window manager
// that manages, and a test client whose windows carry their titles, classes and pids and show
// exactly the bytes that Pattern.h describes.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "programs/harness/ChildProcess.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"

namespace scm::harness {
namespace {

// Checks the X server and the test client from the outside: command-line X tools and a second XCB
// connection look at the same display and must agree with what XServer and TestClient were asked
// for or report. Tool output comes through run and listed as text to search; pixels come through
// readBack and are compared with the pattern by mismatches. The parameterised tests start one
// server per case, and ClientTest gives each test its own server and client. The last tests build
// both locally, since they kill the server, send bad requests or open a window that the manager
// leaves alone.
struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// xcb_connect hands back an object even when it fails, so the error has to be asked for. The
// failure is recorded without ending the test, and the failed connection still has to be
// disconnected, which the deleter does.
Connection connect(const XServer& server) {
  Connection c(xcb_connect(server.display().c_str(), nullptr));
  if (xcb_connection_has_error(c.get())) ADD_FAILURE() << "cannot connect to " << server.display();
  return c;
}

// The window's pixels as the server holds them (rows of width × 4 bytes).
std::vector<std::uint8_t> readBack(xcb_connection_t* c, std::uint32_t window, int width,
                                   int height) {
  // The mask ~0u asks for all planes. X answers with an error unless the window is viewable and
  // the rectangle lies on the screen and within the window. The casts are there because the
  // protocol carries sizes in 16 bits.
  auto cookie =
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), ~0u);
  // XCB allocates the reply with malloc, so it must be released with free, not delete.
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
      xcb_get_image_reply(c, cookie, nullptr), &std::free);
  // A failed request gives a null reply, which becomes an empty vector; the size therefore tells a
  // caller whether there are pixels to read.
  if (!reply) return {};
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  // The data pointer points into the reply, so the bytes are copied out before the reply is freed
  // on return.
  return std::vector<std::uint8_t>(data, data + xcb_get_image_data_length(reply.get()));
}

// How many pixels differ from the pattern in blue, green or red (X keeps no alpha).
int mismatches(const std::vector<std::uint8_t>& bgra, int width, int height, std::uint32_t pattern,
               const PaintMark& mark) {
  // Counts pixels, not channels: a pixel wrong in all three channels still adds 1. The vector must
  // hold at least width × height × 4 bytes, as nothing is checked here.
  int wrong = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows follow each other without padding. At width 301, pixel (2, 1) starts at byte (1 × 301
      // + 2) × 4 = 1212. The cast makes the product a size_t, so it does not overflow int.
      const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      Bgra want = pattern::pixel(pattern, mark, x, y);
      wrong += p[0] != want.b || p[1] != want.g || p[2] != want.r;
    }
  return wrong;
}

// Puts "-display" and the server's display right after the program name, so that the tool talks to
// the private server and not to the one in the environment. argv needs at least the program name.
// A failing tool marks the test failed, but its output is still returned for the later checks.
std::string run(const XServer& server, std::vector<std::string> argv) {
  argv.insert(argv.begin() + 1, {"-display", server.display()});
  ProgramResult result = runProgram(argv);
  EXPECT_TRUE(result.succeeded()) << argv[0] << ": " << result.output;
  return result.output;
}

// Decimal is enough for the -id option of xprop and xwininfo; only text that xprop prints has to
// be matched in hex.
std::string idText(std::uint32_t window) { return std::to_string(window); }

// Asks the root window which windows the manager lists. The id must be followed by a comma, white
// space or the end, so that 0x40001 is not found inside 0x400012.
bool listed(const XServer& server, std::uint32_t window) {
  std::string list = run(server, {"xprop", "-root", "-notype", "_NET_CLIENT_LIST_STACKING"});
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", window);
  return std::regex_search(list, std::regex(std::string(hex) + "(,|$|\\s)"));
}

// --- the server ---

struct MonitorCase {
  // Becomes the last part of the test's name, so it has to be unique in the suite and made of
  // characters that GoogleTest accepts in names.
  const char* name;
  std::vector<MonitorSpec> monitors;
};

class MonitorTest : public testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorTest, ServerHasExactlyTheMonitorsAskedFor) {
  XServerOptions options;
  options.monitors = GetParam().monitors;
  // Only the monitor layout is queried here and no window is opened, so a window manager has
  // nothing to do.
  options.windowManager = false;
  XServer server(options);
  // A leading colon means a display on this machine, with no host name before it.
  ASSERT_EQ(server.display().front(), ':');

  std::string listing = run(server, {"xrandr", "--listmonitors"});
  // " 0: +*left 1280/339x720/191+0+0  screen"
  std::regex line(R"(\d+: [+*]*(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
  std::vector<MonitorSpec> found;
  // The groups arrive as name, width, height, x, y, while MonitorSpec takes name, x, y, width,
  // height; hence the order 1, 4, 5, 2, 3. The sample line above gives {"left", 0, 0, 1280, 720};
  // the millimetres after each slash are skipped.
  for (std::sregex_iterator it(listing.begin(), listing.end(), line), end; it != end; ++it)
    found.push_back({(*it)[1], std::stoi((*it)[4]), std::stoi((*it)[5]), std::stoi((*it)[2]),
                     std::stoi((*it)[3])});
  // Stops the test on a different count, because the loop below indexes both vectors. The loop
  // also requires the order in which the monitors were asked for.
  ASSERT_EQ(found.size(), options.monitors.size()) << listing;
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, options.monitors[i].name) << listing;
    EXPECT_EQ(found[i].x, options.monitors[i].x) << listing;
    EXPECT_EQ(found[i].y, options.monitors[i].y) << listing;
    EXPECT_EQ(found[i].width, options.monitors[i].width) << listing;
    EXPECT_EQ(found[i].height, options.monitors[i].height) << listing;
  }
  // The screen is the monitors' bounding box.
  Connection c = connect(server);
  // The screen data belongs to the connection, so c has to stay alive while it is read. For
  // ThreeApart the box is 1440 by 900: b ends at x 800 + 640 and c at y 700 + 200.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  EXPECT_EQ(screen->width_in_pixels, server.screenWidth());
  EXPECT_EQ(screen->height_in_pixels, server.screenHeight());
  EXPECT_EQ(screen->root_depth, 24);
}

// The first case takes the default monitors of XServerOptions, so it also covers the layout that
// other tests get without asking. ThreeApart has a monitor that does not start at the top and
// corners that no monitor covers.
INSTANTIATE_TEST_SUITE_P(Layouts, MonitorTest,
                         testing::Values(MonitorCase{"TwoSideBySide", XServerOptions{}.monitors},
                                         MonitorCase{"OneWhole", {{"main", 0, 0, 640, 480}}},
                                         MonitorCase{"ThreeApart",
                                                     {{"a", 0, 100, 800, 600},
                                                      {"b", 800, 0, 640, 480},
                                                      {"c", 100, 700, 320, 200}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StartFailureCase {
  const char* name;
  XServerOptions options;
  // A part of the expected message, not the whole text.
  const char* says;
};

class StartFailureTest : public testing::TestWithParam<StartFailureCase> {};

// The constructor itself has to throw. If it returns, FAIL ends the test, and an exception of
// another type is not caught here, so it fails the test too.
TEST_P(StartFailureTest, SaysWhatCouldNotStart) {
  try {
    XServer server(GetParam().options);
    FAIL() << "an X server started on " << server.display();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos) << e.what();
  }
}

// Changes the program alone and keeps the default monitors, so that the program is the only
// possible cause of the failure.
XServerOptions withXvfb(std::string program) {
  XServerOptions o;
  o.xvfbProgram = std::move(program);
  return o;
}
// Replaces the default monitors completely; an empty list really means no monitor.
XServerOptions withMonitors(std::vector<MonitorSpec> monitors) {
  XServerOptions o;
  o.monitors = std::move(monitors);
  return o;
}

// "false" is a program that does start but exits with status 1 at once, unlike the path that does
// not exist. The two monitors named 'm' have frames that do not overlap, which leaves the name as
// the only thing wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    testing::Values(
        StartFailureCase{"NoSuchProgram", withXvfb("/nonexistent/Xvfb"),
                         "the X server could not be started: cannot start /nonexistent/Xvfb"},
        StartFailureCase{"ProgramEndsAtOnce", withXvfb("false"),
                         "the X server false could not be started (it exited with status 1)"},
        StartFailureCase{"NoMonitor", withMonitors({}), "at least one monitor"},
        StartFailureCase{"EmptyMonitor", withMonitors({{"m", 0, 0, 0, 480}}),
                         "monitor 'm' has no usable frame"},
        StartFailureCase{"NameWithSpace", withMonitors({{"a b", 0, 0, 640, 480}}),
                         "monitor name 'a b'"},
        StartFailureCase{"SameNameTwice",
                         withMonitors({{"m", 0, 0, 640, 480}, {"m", 640, 0, 640, 480}}),
                         "two monitors are named 'm'"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the client ---

class ClientTest : public testing::Test {
 protected:
  // The order of these two members matters: the client is built from the server, so the server
  // must be constructed first and destroyed last.
  XServer server_;
  TestClient client_{server_};
};

TEST_F(ClientTest, WindowCarriesItsTitleClassAndPid) {
  WindowSpec wanted;
  wanted.title = "Résumé — draft ✓";
  wanted.instanceName = "notes";
  wanted.className = "Notes";
  wanted.x = 100;
  wanted.y = 80;
  std::uint32_t window = client_.open(wanted);
  // There is no wait before this check, so open has to return only after the manager has put the
  // window in its list.
  EXPECT_TRUE(listed(server_, window));
  std::string props = run(server_, {"xprop", "-id", idText(window), "_NET_WM_NAME", "WM_NAME",
                                    "WM_CLASS", "_NET_WM_PID", "WM_STATE"});
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"" + wanted.title + "\""), std::string::npos)
      << props;
  // The instance name comes before the class name in WM_CLASS.
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"notes\", \"Notes\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_PID(CARDINAL) = " + std::to_string(client_.pid())),
            std::string::npos)
      << props;
  // WM_STATE is written by the window manager, so this shows that the window is managed and not
  // merely mapped.
  EXPECT_NE(props.find("window state: Normal"), std::string::npos) << props;

  // Without _NET_WM_PID and _NET_WM_NAME: only WM_NAME names it.
  wanted.title = "plain";
  wanted.setNetWmPid = false;
  wanted.setNetWmName = false;
  std::uint32_t bare = client_.open(wanted);
  props = run(server_, {"xprop", "-id", idText(bare), "_NET_WM_PID", "_NET_WM_NAME", "WM_NAME"});
  EXPECT_NE(props.find("_NET_WM_PID:  not found"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_NAME:  not found"), std::string::npos) << props;
  // The same text would also match the end of a _NET_WM_NAME line, but the check above has shown
  // that this property is absent.
  EXPECT_NE(props.find("WM_NAME(STRING) = \"plain\""), std::string::npos) << props;
}

TEST_F(ClientTest, DesktopWindowIsManagedAndTyped) {
  WindowSpec wanted;
  wanted.title = "desktop";
  wanted.desktopType = true;
  wanted.width = 640;
  wanted.height = 480;
  std::uint32_t window = client_.open(wanted);
  EXPECT_TRUE(listed(server_, window));
  std::string props = run(server_, {"xprop", "-id", idText(window), "_NET_WM_WINDOW_TYPE"});
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_DESKTOP"), std::string::npos) << props;
}

TEST_F(ClientTest, ServerHoldsThePatternsBytes) {
  Connection c = connect(server_);
  for (std::uint32_t pattern : {1u, 2u, 7u}) {
    WindowSpec wanted;
    wanted.title = "pattern " + std::to_string(pattern);
    wanted.pattern = pattern;
    // Gives widths of 301, 302 and 307, so a wrong row length would shift the rows and show up as
    // mismatches.
    wanted.width = 300 + static_cast<int>(pattern);
    wanted.height = 200;
    std::uint32_t window = client_.open(wanted);
    auto pixels = readBack(c.get(), window, wanted.width, wanted.height);
    // For width 301 this is 301 × 200 × 4 = 240800 bytes. The test stops here on a short read,
    // since the calls below index into the buffer.
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(wanted.width * wanted.height * 4));
    auto mark = pattern::decodeMark(pixels.data(), wanted.width * 4u, wanted.width, wanted.height);
    ASSERT_TRUE(mark) << "no mark in pattern " << pattern;
    // A window that has not been animated shows frame 0.
    EXPECT_EQ(mark->frame, 0u);
    // The mark read from the window is passed back in, so the pixels it covers are compared too.
    EXPECT_EQ(mismatches(pixels, wanted.width, wanted.height, pattern, *mark), 0);
    // Another pattern's bytes do not pass for these.
    EXPECT_GT(mismatches(pixels, wanted.width, wanted.height, pattern + 1, *mark),
              wanted.width * wanted.height / 2);
  }
}

TEST_F(ClientTest, AnimationPaintsNumberedTimedFrames) {
  Connection c = connect(server_);
  WindowSpec wanted;
  wanted.title = "animated";
  std::uint32_t window = client_.open(wanted);
  // Taken before the animation starts, on the steady clock. Together with the reading after the
  // stop it brackets the paint time, which only works if the painter uses the same clock.
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  client_.animate(60);
  ASSERT_TRUE(client_.waitForFrame(5));
  // Stop first, then count, then read the pixels. With the animation still running, another frame
  // could be painted between the count and the read.
  client_.animate(0);
  const std::uint64_t frames = client_.framesPainted();
  // More than five is fine, as painting goes on between the end of the wait and the stop.
  EXPECT_GE(frames, 5u);
  auto pixels = readBack(c.get(), window, wanted.width, wanted.height);
  auto mark = pattern::decodeMark(pixels.data(), wanted.width * 4u, wanted.width, wanted.height);
  ASSERT_TRUE(mark);
  // Stopped: the last frame painted is the one shown.
  EXPECT_EQ(mark->frame, frames);
  EXPECT_GE(mark->paintTimeNs, before);
  EXPECT_LE(mark->paintTimeNs, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
  EXPECT_EQ(mismatches(pixels, wanted.width, wanted.height, wanted.pattern, *mark), 0);
}

TEST_F(ClientTest, WindowIsMovedResizedRaisedMinimizedAndClosed) {
  WindowSpec wanted;
  wanted.title = "first";
  wanted.x = 50;
  wanted.y = 60;
  std::uint32_t first = client_.open(wanted);
  wanted.title = "second";
  std::uint32_t second = client_.open(wanted);

  WindowGeometry g = client_.geometry(first);
  client_.move(first, 400, 300);
  WindowGeometry moved = client_.geometry(first);
  // Compares distances, not positions, so a constant offset from the manager's frame cancels out:
  // 400 − 50 = 350 and 300 − 60 = 240.
  EXPECT_EQ(moved.x - g.x, 350);
  EXPECT_EQ(moved.y - g.y, 240);

  client_.resize(first, 500, 123);
  WindowGeometry resized = client_.geometry(first);
  EXPECT_EQ(resized.width, 500);
  EXPECT_EQ(resized.height, 123);
  Connection c = connect(server_);
  auto pixels = readBack(c.get(), first, 500, 123);
  auto mark = pattern::decodeMark(pixels.data(), 500 * 4u, 500, 123);
  ASSERT_TRUE(mark);
  // The pattern must fill the new size as soon as resize returns, as there is no wait before the
  // pixels are read.
  EXPECT_EQ(mismatches(pixels, 500, 123, wanted.pattern, *mark), 0);

  std::string stacking = run(server_, {"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
  client_.raise(first);
  std::string raised = run(server_, {"xprop", "-root", "-notype", "_NET_CLIENT_LIST_STACKING"});
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", first);
  // The stacking list runs from bottom to top, so the raised window has to be the last id, with
  // only white space after it.
  EXPECT_TRUE(std::regex_search(raised, std::regex(std::string(hex) + "\\s*$"))) << raised;

  client_.minimize(second);
  std::string state = run(server_, {"xprop", "-id", idText(second), "WM_STATE"});
  EXPECT_NE(state.find("window state: Iconic"), std::string::npos) << state;

  client_.close(second);
  EXPECT_FALSE(listed(server_, second));
  EXPECT_TRUE(listed(server_, first));
  // The id of a closed window is refused with an exception, while the other window stays listed.
  EXPECT_THROW(client_.move(second, 0, 0), std::runtime_error);
}

// The server runs with the same default options as in ClientTest; what keeps the manager away from
// this window is the override-redirect flag.
TEST(ClientWithoutManager, OverrideRedirectAndPlainWindowsSitWhereAsked) {
  XServer server;
  TestClient client(server);
  WindowSpec tooltip;
  tooltip.title = "tip";
  tooltip.overrideRedirect = true;
  tooltip.x = 321;
  tooltip.y = 123;
  tooltip.width = 150;
  tooltip.height = 40;
  std::uint32_t window = client.open(tooltip);
  // The position can be compared exactly here, as no frame shifts the window.
  EXPECT_EQ(client.geometry(window), (WindowGeometry{321, 123, 150, 40}));
  EXPECT_FALSE(listed(server, window));
  client.minimize(window);  // unmapped: no manager iconifies it
  std::string attributes = run(server, {"xwininfo", "-id", idText(window)});
  EXPECT_NE(attributes.find("IsUnMapped"), std::string::npos) << attributes;
}

TEST(ClientFaults, ServerKilledFailsTheNextRequestClearly) {
  XServer server;
  TestClient client(server);
  WindowSpec wanted;
  wanted.title = "doomed";
  std::uint32_t window = client.open(wanted);
  // The client is not told, so it finds out only through its next request.
  server.killServer();
  try {
    client.move(window, 10, 10);
    FAIL() << "a request succeeded after the X server was killed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("X connection was lost"), std::string::npos) << e.what();
  }
}

TEST(ClientFaults, BadRequestsGetClearErrors) {
  XServer server;
  TestClient client(server);
  // An id that this client did not open.
  EXPECT_THROW(client.move(12345, 0, 0), std::runtime_error);
  WindowSpec wanted;
  // X does not allow a window of zero width.
  wanted.width = 0;
  EXPECT_THROW(client.open(wanted), std::runtime_error);
  wanted.width = 100;
  EXPECT_NE(client.open(wanted), 0u);  // the client still serves
}

}  // namespace
}  // namespace scm::harness
