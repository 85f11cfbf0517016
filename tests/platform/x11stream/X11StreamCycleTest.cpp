// Many start/stop cycles of every kind of stream leave nothing behind: no shared-memory
// segment, no X resource of our connection, no thread.

#include <dirent.h>
#include <unistd.h>
#include <xcb/res.h>

#include <fstream>
#include <sstream>

#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

// Shared-memory segments that this process created and that still exist (their table lines in
// *lines).
std::size_t ourSegments(std::string* lines = nullptr) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key, id, perms, size, cpid;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == getpid()) {
      ++count;
      if (lines) *lines += line + "\n";
    }
  }
  return count;
}

std::size_t threads() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// Every resource the server holds for our connection, by type.
std::map<xcb_atom_t, std::uint32_t> ourResources(XConnection& connection) {
  xcb_connection_t* c = connection.xcb();
  auto reply = connection.replyOrThrow<xcb_res_query_client_resources_reply_t>(
      xcb_res_query_client_resources(c, xcb_get_setup(c)->resource_id_base), "resources");
  std::map<xcb_atom_t, std::uint32_t> counts;
  for (auto it = xcb_res_query_client_resources_types_iterator(reply.get()); it.rem;
       xcb_res_type_next(&it))
    counts[it.data->resource_type] = it.data->count;
  return counts;
}

TEST_F(X11StreamTest, AHundredStartStopCyclesLeakNoSegmentsResourcesOrThreads) {
  const std::uint32_t window = client().open(
      {.title = "Cycled", .className = "CycledApp", .x = 40, .y = 40, .width = 320, .height = 240});
  client().animate(30);
  const MonitorInfo left = monitor("left");
  const sc::ContentFilterRef filters[] = {displayFilter(left.id), windowFilter(window),
                                          applicationFilter(left.id, applicationOf(window))};
  auto cycle = [&](int i) {
    // Scaled and not, with and without the cursor, so every path is taken.
    auto config = i % 2 ? configuration(left.width, left.height, 60, true)
                        : configuration(320, 200, 60, false);
    RunningStream run = start(filters[i % 3], config);
    ASSERT_TRUE(run.output->waitFrames(1)) << "cycle " << i;
    ASSERT_TRUE(stopStream(*run.stream)) << "cycle " << i;
  };
  // What the server still holds is counted after a round trip, which it answers only once it
  // has handled every request made before (the detaches and frees of the last stop).
  auto settled = [&] {
    xcb_connection_t* c = connection()->xcb();
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  // A stream's last holder may be a timer's tick that is just ending on a worker thread, so
  // what it held may go a moment after the test let go: counts are awaited, with a bound that
  // only a leak reaches.
  auto noSegmentsLeft = [&](std::string* remaining) {
    return scm::test::eventually(
        [&] {
          settled();
          remaining->clear();
          return ourSegments(remaining) == 0;
        },
        std::chrono::seconds(5));
  };
  // The first cycles make what lives on (worker threads, the event thread's state).
  for (int i = 0; i < 6; ++i) cycle(i);
  std::string remaining;
  ASSERT_TRUE(noSegmentsLeft(&remaining)) << "segments outlived their streams: " << remaining;
  const std::size_t threadCount = threads();
  const auto resources = ourResources(*connection());

  for (int i = 0; i < 100; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(noSegmentsLeft(&remaining)) << "segments outlived their streams: " << remaining;
  EXPECT_TRUE(scm::test::eventually([&] { return threads() == threadCount; }))
      << threads() << " threads instead of " << threadCount;
  EXPECT_EQ(ourResources(*connection()), resources);
}

}  // namespace
}  // namespace scm::x11::test
