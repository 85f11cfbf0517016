/*
 * Brings up a virtual X server for the lifetime of one object and checks each stage through its
 * own X connection before going on. The constructor validates the options, computes the screen
 * size, makes a private folder, then runs startXvfb(), setMonitors() and, if wanted,
 * startWindowManager(). This order is fixed: the first stage sets display_, through which the
 * later ones connect, and the folder must exist before any program writes its log there. A stage
 * that fails throws with the tail of the program's output, and the constructor then undoes what
 * was started.
 */
#include "programs/harness/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "programs/harness/ChildProcess.h"

namespace scm::harness {
namespace {

using Clock = std::chrono::steady_clock;
// Generous: parallel tests under the sanitizers load the machine; only a hang reaches these.
constexpr auto kStartBound = std::chrono::seconds(20);

// XCB allocates its replies with malloc, so they must go back through free rather than delete.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// Holds null when the request failed, so a caller tests it before reading the reply.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// xcb_connect returns an object even when connecting fails, so a failed connection passes through
// here too.
struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// mkdtemp creates the folder and writes its unique suffix over the X characters in place, so path
// already holds the final name afterwards and parallel instances get different folders.
std::string makePrivateDirectory() {
  // An empty TMPDIR counts as unset; otherwise the folder would be made directly under the root
  // folder.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/scm-xserver-XXXXXX";
  if (!::mkdtemp(path.data()))
    throw std::runtime_error("cannot make a private folder for the X server: " +
                             std::string(std::strerror(errno)));
  for (const char* sub : {"/config", "/cache", "/data"})
    std::filesystem::create_directories(path + sub);
  return path;
}

// Runs before anything is created or started, so a refusal here leaves nothing to undo.
void validate(const XServerOptions& options) {
  if (options.monitors.empty()) throw std::runtime_error("an X server needs at least one monitor");
  for (std::size_t i = 0; i < options.monitors.size(); ++i) {
    const MonitorSpec& m = options.monitors[i];
    // all_of is true for an empty string, hence the separate test. The cast matters because
    // isalnum is undefined for negative char values.
    bool nameOk = !m.name.empty() && std::all_of(m.name.begin(), m.name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!nameOk)
      throw std::runtime_error("monitor name '" + m.name +
                               "' is not made of letters, digits, '-' and '_'");
    // With position and size each at most 16384, a right or bottom edge is at most 32768, so the
    // sums in the constructor cannot overflow an int.
    if (m.x < 0 || m.y < 0 || m.width <= 0 || m.height <= 0 || m.width > 16384 ||
        m.height > 16384 || m.x > 16384 || m.y > 16384)
      throw std::runtime_error("monitor '" + m.name + "' has no usable frame (" +
                               std::to_string(m.width) + "x" + std::to_string(m.height) + "+" +
                               std::to_string(m.x) + "+" + std::to_string(m.y) + ")");
    // setMonitors() looks its monitors up by name, so names must be unique. Comparing with the
    // earlier entries covers each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (options.monitors[j].name == m.name)
        throw std::runtime_error("two monitors are named '" + m.name + "'");
  }
}

// Keeps the end of a log, where a failing program usually gives its reason. Trailing blanks go
// first so that they don't use up the limit.
std::string tail(std::string text, std::size_t most = 2000) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // A text of 2500 characters becomes "..." and its last 2000, so the result can be three longer
  // than the limit.
  if (text.size() > most) text = "..." + text.substr(text.size() - most);
  return text.empty() ? "(it wrote nothing)" : text;
}

// The name in the reply has no terminating NUL, so its length is passed along. The "?" of a failed
// request can never equal a requested monitor, because validate() refuses that character.
std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return "?";
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// The 0 asks the server to create a missing atom. A name that openbox has not used yet therefore
// already has the value that openbox will get later.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Reads the first 32-bit item of a property. The type is a parameter so that manageProbe() can
// also read WM_STATE, which is not a window id, through it.
std::optional<xcb_window_t> windowProperty(xcb_connection_t* c, xcb_window_t window,
                                           xcb_atom_t atom, xcb_atom_t type = XCB_ATOM_WINDOW) {
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, type, 0, 1), nullptr));
  // A missing property has format 0. One of another type keeps its format but comes back without
  // data, which the length test catches.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
    return std::nullopt;
  return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

// The caller owns the result. Both tests are needed because a failed connection is normally an
// object in an error state, not null.
Connection connect(const std::string& display) {
  Connection c(xcb_connect(display.c_str(), nullptr));
  if (!c || xcb_connection_has_error(c.get()))
    throw std::runtime_error("Xvfb started on " + display + " but does not accept connections");
  return c;
}

// Takes the first screen, the only one that startXvfb() asks for. The connection must be free of
// errors, since the setup data is read unchecked.
xcb_window_t rootOf(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// Maps a 1x1 window and repeats this until openbox shows it as managed, then destroys it and waits
// until it has left the client list, so that callers start with a list without it. The deadline is
// the one startWindowManager() began with, not a new 20 s.
void manageProbe(xcb_connection_t* c, const std::string& display_, ChildProcess& openbox,
                 const std::string& directory_, Clock::time_point deadline) {
  // Even then openbox can drop a map request that comes while it finishes starting; a window
  // of ours, mapped again until it is managed, shows that it now manages every new window.
  const xcb_window_t root = rootOf(c);
  const xcb_atom_t wmState = internAtom(c, "WM_STATE");
  const xcb_atom_t clientList = internAtom(c, "_NET_CLIENT_LIST");
  xcb_window_t probe = xcb_generate_id(c);
  // Changes of WM_STATE on the probe wake the poll below. Changes of the client list arrive
  // through the mask that startWindowManager() set on the root over this same connection.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  auto listed = [&] {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!reply || reply->format != 32) return false;
    auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes and an id takes four, so 12 bytes are 3 windows.
    int n = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(ids, ids + n, probe) != ids + n;
  };
  // Returns true once the condition holds and false when the slice is used up. A lost server or an
  // ended openbox throws instead, since more waiting could not help.
  auto waitFor = [&](auto condition, std::chrono::milliseconds slice) {
    // The slice never passes the overall deadline: with 100 ms left, a slice of 250 ms ends after
    // 100.
    const auto until = std::min(deadline, Clock::now() + slice);
    while (!condition()) {
      if (xcb_connection_has_error(c))
        throw std::runtime_error("the X server on " + display_ +
                                 " went away while openbox started");
      // status() is dereferenced only after running() has said that the process ended.
      if (!openbox.running())
        throw std::runtime_error("the window manager openbox " +
                                 describeWaitStatus(*openbox.status()) + ": " +
                                 tail(readFileText(directory_ + "/openbox.log")));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      while (auto* event = xcb_poll_for_event(c)) std::free(event);
      // Queued events are drained first, because events that XCB has already read no longer make
      // the descriptor readable. The 20 ms cap lets the loop notice the end of openbox, which need
      // not cause an X event.
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20)));
    }
    return true;
  };
  // Both signs are required: WM_STATE on the window itself and its id in the root's list.
  auto managed = [&] { return windowProperty(c, probe, wmState, wmState).has_value() && listed(); };
  bool done = false;
  for (int attempt = 0; !done && Clock::now() < deadline; ++attempt) {
    // Mapping a window that is already mapped does nothing, so a retry must unmap it first to
    // produce a new map request.
    if (attempt > 0) xcb_unmap_window(c, probe);
    xcb_map_window(c, probe);
    xcb_flush(c);
    done = waitFor(managed, std::chrono::milliseconds(250));
  }
  if (!done)
    throw std::runtime_error("the window manager openbox did not manage a window within 20 s: " +
                             tail(readFileText(directory_ + "/openbox.log")));
  xcb_destroy_window(c, probe);
  xcb_flush(c);
  // waitFor() cuts these 20 s down to what remains of the deadline.
  if (!waitFor([&] { return !listed(); }, std::chrono::seconds(20)))
    throw std::runtime_error("the window manager openbox still lists a destroyed window");
}

}  // namespace

// The connection is closed on return whether or not it worked.
bool displayAnswers(const std::string& display) {
  Connection c(xcb_connect(display.c_str(), nullptr));
  return c && !xcb_connection_has_error(c.get());
}

XServer::XServer(XServerOptions options) : options_(std::move(options)) {
  validate(options_);
  // The default monitors, 1280x720 at 0,0 and 1024x768 at 1280,0, give a width of max(1280, 1280 +
  // 1024) = 2304 and a height of max(720, 768) = 768.
  for (const MonitorSpec& m : options_.monitors) {
    width_ = std::max(width_, m.x + m.width);
    height_ = std::max(height_, m.y + m.height);
  }
  directory_ = makePrivateDirectory();
  try {
    startXvfb();
    setMonitors();
    if (options_.windowManager) startWindowManager();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the cleanup is
    // repeated here. openbox goes before the server it is connected to, and the folder last
    // because it holds their logs.
    if (openbox_) openbox_->stop();
    if (xvfb_) xvfb_->stop();
    std::filesystem::remove_all(directory_);
    throw;
  }
}

XServer::~XServer() {
  if (openbox_) openbox_->stop();
  if (xvfb_) {
    xvfb_->stop();
    killServer();  // removes what a killed server left behind
  }
  // The overload with an error code reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

const std::string& XServer::display() const { return display_; }
// killServer() keeps the xvfb_ object, so the 0 here stands for a server that was never started,
// not for one that was killed.
int XServer::serverPid() const { return xvfb_ ? xvfb_->pid() : 0; }
int XServer::windowManagerPid() const { return openbox_ ? openbox_->pid() : 0; }
int XServer::screenWidth() const { return width_; }
int XServer::screenHeight() const { return height_; }

// Needs display_, so the entries are usable once startXvfb() has succeeded. The folders named here
// were made by makePrivateDirectory().
std::vector<std::string> XServer::environment() const {
  return {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + directory_ + "/config",
          "XDG_CACHE_HOME=" + directory_ + "/cache"};
}

// SIGKILL gives Xvfb no chance to tidy up, so this does it afterwards. Without a process, or
// before a display number is known, there is nothing to remove.
void XServer::killServer() {
  if (!xvfb_) return;
  // The pid is taken before the kill, for the comparison with the lock file below.
  const pid_t pid = xvfb_->pid();
  xvfb_->signal(SIGKILL);
  xvfb_->waitFor(std::chrono::seconds(10));
  // A killed server leaves its lock and socket; remove them if they are still its own.
  if (displayNumber_ < 0) return;
  std::string lock = "/tmp/.X" + std::to_string(displayNumber_) + "-lock";
  std::string owner = readFileText(lock);
  // The lock file holds its owner's pid as text, and atoi skips the padding. Another pid means
  // that a different server has since taken the display number, and its files must stay.
  if (!owner.empty() && std::atoi(owner.c_str()) == pid) {
    ::unlink(("/tmp/.X11-unix/X" + std::to_string(displayNumber_)).c_str());
    ::unlink(lock.c_str());
  }
}

// Lets Xvfb choose a free display itself and report the number through a pipe, so no number is
// guessed and parallel starts cannot collide. Sets displayNumber_ and display_ last, after a
// complete line has arrived.
void XServer::startXvfb() {
  int fds[2];
  // Close-on-exec keeps other child processes from inheriting the write end. A stray copy would
  // hold the pipe open after Xvfb has died, and the read below would not see its end.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot make a pipe for Xvfb: " + std::string(std::strerror(errno)));
  // Closes both ends on every way out, including the throws; an fd of -1 marks an end that is
  // already closed.
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } readEnd{fds[0]}, writeEnd{fds[1]};

  const std::string log = directory_ + "/xvfb.log";
  SpawnOptions spawn;
  // The "3" must match the descriptor number in passFds. Without -noreset the server would reset
  // when its last client disconnects, and lose the monitors when setMonitors() closes its
  // connection.
  spawn.argv = {options_.xvfbProgram,
                "-displayfd",
                "3",
                "-noreset",
                "-nolisten",
                "tcp",
                "-screen",
                "0",
                std::to_string(width_) + "x" + std::to_string(height_) + "x24"};
  spawn.stderrPath = log;
  spawn.passFds = {{writeEnd.fd, 3}};
  spawn.diesWithParent = true;
  try {
    xvfb_ = std::make_unique<ChildProcess>(spawn);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the X server could not be started: ") + e.what());
  }
  ::close(writeEnd.fd);
  // With the parent's copy closed, the end of Xvfb shows as end of file. The -1 keeps the guard
  // from closing the same number again, which could by then belong to another file.
  writeEnd.fd = -1;

  // Xvfb writes its display number once it accepts connections.
  std::string number;
  const auto deadline = Clock::now() + kStartBound;
  auto failure = [&](const std::string& what) {
    return std::runtime_error("the X server " + options_.xvfbProgram + " could not be started (" +
                              what + "): " + tail(readFileText(log)));
  };
  // The number may come in pieces, so "1" followed by "2\n" must be read as 12; only the newline
  // shows that it is complete.
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw failure("no display number within 20 s");
    pollfd p{readEnd.fd, POLLIN, 0};
    // Waits at most 200 ms at a time so that running() is checked regularly even when the pipe
    // stays silent.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
    if (ready > 0) {
      char buffer[32];
      ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
      if (n > 0) {
        number.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // End of file can come slightly before the exit status is available. The short wait lets
        // the message say how Xvfb ended; no status means that it lives on but closed the pipe.
        auto status = xvfb_->waitFor(std::chrono::seconds(2));
        throw failure(status ? "it " + describeWaitStatus(*status) : "it closed -displayfd");
      }
    }
    if (!xvfb_->running()) throw failure("it " + describeWaitStatus(*xvfb_->status()));
  }
  // atoi stops at the newline: "12\n" gives 12 and the display ":12".
  displayNumber_ = std::atoi(number.c_str());
  display_ = ":";
  display_ += std::to_string(displayNumber_);
}

// Sets all monitors with a single xrandr call, then reads them back over its own connection, so
// that a difference is found here and not in a later test.
void XServer::setMonitors() {
  Connection c = connect(display_);
  const xcb_window_t root = rootOf(c.get());

  // The first monitor takes the screen's output, which replaces the server's automatic monitor.
  std::string output = "none";
  // If this lookup fails or finds no output, the name stays "none" and the final comparison
  // decides whether the result is still right.
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c.get(), xcb_randr_get_screen_resources_current(c.get(), root), nullptr));
  if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources.get()) > 0) {
    xcb_randr_output_t id = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c.get(), xcb_randr_get_output_info(c.get(), id, resources->config_timestamp), nullptr));
    if (info)
      output.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                    static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
  }
  std::vector<std::string> argv = {"xrandr", "--display", display_};
  for (std::size_t i = 0; i < options_.monitors.size(); ++i) {
    const MonitorSpec& m = options_.monitors[i];
    // Converts pixels to millimetres at 96 dpi. The default right monitor becomes
    // "1024/271x768/203+1280+0".
    auto mm = [](int pixels) { return std::to_string(std::lround(pixels * 25.4 / 96.0)); };
    argv.insert(argv.end(),
                {"--setmonitor", m.name,
                 std::to_string(m.width) + "/" + mm(m.width) + "x" + std::to_string(m.height) +
                     "/" + mm(m.height) + "+" + std::to_string(m.x) + "+" + std::to_string(m.y),
                 i == 0 ? output : "none"});
  }
  ProgramResult result;
  try {
    result = runProgram(argv);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the monitors could not be set: ") + e.what());
  }
  if (!result.succeeded())
    throw std::runtime_error("xrandr could not set the monitors (it " +
                             describeWaitStatus(result.status) + "): " + tail(result.output));

  // The new background alone does not repaint what is already shown, so the root is cleared as
  // well; a width and height of 0 reach to its far edges. The monitor query below has a reply, so
  // both requests are handled before this method returns.
  if (options_.rootColour) {
    const std::uint32_t colour = *options_.rootColour;
    xcb_change_window_attributes(c.get(), root, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c.get(), 0, root, 0, 0, 0, 0);
  }

  // Exactly the given monitors, at their frames.
  Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), root, 1), nullptr));
  if (!monitors)
    throw std::runtime_error("the X server on " + display_ + " lists no RandR monitors");
  std::string found;
  // The count reveals a missing monitor and the lookup by name reveals a wrong or unexpected one.
  // Together they compare the sets whatever order the server lists them in.
  bool same = monitors->nMonitors == options_.monitors.size();
  std::size_t index = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
       xcb_randr_monitor_info_next(&it), ++index) {
    std::string name = atomName(c.get(), it.data->name);
    found += (found.empty() ? "" : ", ") + name + " " + std::to_string(it.data->width) + "x" +
             std::to_string(it.data->height) + "+" + std::to_string(it.data->x) + "+" +
             std::to_string(it.data->y);
    auto wanted = std::find_if(options_.monitors.begin(), options_.monitors.end(),
                               [&](const MonitorSpec& m) { return m.name == name; });
    // The test against end() must come before wanted is dereferenced.
    same = same && wanted != options_.monitors.end() && wanted->x == it.data->x &&
           wanted->y == it.data->y && wanted->width == it.data->width &&
           wanted->height == it.data->height;
  }
  if (!same)
    throw std::runtime_error("the X server on " + display_ +
                             " does not have the monitors asked for; it has: " + found);
}

// Waits in two steps: first for openbox to announce itself on the root, then, in manageProbe(),
// for it to really manage a window. Both share one deadline.
void XServer::startWindowManager() {
  const std::string config = directory_ + "/openbox-rc.xml";
  {
    // The enclosing block closes the file, and so writes out its buffer, before openbox is started
    // and reads it.
    std::ofstream rc(config);
    // No placement by the manager where a window asks for a position, no animations, one
    // desktop, no margins: windows are where the tests put them, at once.
    rc << R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <resistance><strength>0</strength><screen_edge_strength>0</screen_edge_strength></resistance>
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>no</center></placement>
  <theme><name>Clearlooks</name><animateIconify>no</animateIconify></theme>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";
    if (!rc) throw std::runtime_error("cannot write the window manager's configuration " + config);
  }
  const std::string log = directory_ + "/openbox.log";
  SpawnOptions spawn;
  spawn.argv = {"openbox", "--config-file", config, "--sm-disable"};
  spawn.environment = environment();
  // A private HOME keeps the user's own files from affecting the window manager.
  spawn.environment.push_back("HOME=" + directory_);
  spawn.stderrPath = log;
  spawn.diesWithParent = true;
  try {
    openbox_ = std::make_unique<ChildProcess>(spawn);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the window manager could not be started: ") + e.what());
  }

  // openbox names its check window on the root once it manages the screen.
  Connection c = connect(display_);
  const xcb_window_t root = rootOf(c.get());
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Property changes on the root now wake the poll below, and later the one in manageProbe().
  xcb_change_window_attributes(c.get(), root, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t check = internAtom(c.get(), "_NET_SUPPORTING_WM_CHECK");
  const auto deadline = Clock::now() + kStartBound;
  // The client list is the last thing openbox publishes before it serves requests; a window
  // mapped before that may be left unmanaged.
  const xcb_atom_t clientList = internAtom(c.get(), "_NET_CLIENT_LIST");
  // Asks for no data, only whether the property exists. A list that is present but empty therefore
  // counts, which is the usual case while no window is open.
  auto hasProperty = [&](xcb_atom_t atom) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 0, root, atom, XCB_ATOM_ANY, 0, 0), nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
  };
  while (true) {
    if (auto window = windowProperty(c.get(), root, check)) {
      // The announced window must carry the same property naming itself. This rules out an id left
      // on the root by a manager that is gone.
      if (windowProperty(c.get(), *window, check) == window && hasProperty(clientList)) break;
    }
    if (!openbox_->running())
      throw std::runtime_error("the window manager openbox " +
                               describeWaitStatus(*openbox_->status()) + ": " +
                               tail(readFileText(log)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      throw std::runtime_error(
          "the window manager openbox did not manage the screen within 20 s: " +
          tail(readFileText(log)));
    while (auto* event = xcb_poll_for_event(c.get())) std::free(event);
    if (xcb_connection_has_error(c.get()))
      throw std::runtime_error("the X server on " + display_ + " went away while openbox started");
    // The cap of 100 ms bounds how long an ended openbox can go unnoticed.
    pollfd p{xcb_get_file_descriptor(c.get()), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
  }
  manageProbe(c.get(), display_, *openbox_, directory_, deadline);
}

}  // namespace scm::harness
