// What a PipeWire video stream costs its consumer, on a private PipeWire server with the tests'
// own producer in this process: 1920 × 1080 BGRx in MemFd buffers, each frame waited for before
// the next is sent. The consumer's threads (its loop thread and the worker pool, all started
// after the producer) are told apart from the producer's by when they appeared, and their CPU
// time read from /proc (schedstat, nanoseconds); the first pass also pays for the pool's start.
//  - full frames at 1:1, and scaled to 1280 × 720;
//  - a cursor that moves over an unchanged picture, as cursor metadata (metadata-only buffers;
//    the module redraws the last frame's cursor), with the host letting go of each frame at
//    once and with the host holding the last one;
//  - the embedded cursor's cost to the consumer is that of a full frame per move: the
//    compositor sends a new picture for every pointer motion.
// Nothing here fails a build; it prints its figures.
//
// Usage: PipeWireStreamBench [frames per pass, default 300]

#include <spa/param/video/raw.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "CaptureModule/platform/wayland/PwStream.h"
#include "programs/harness/PipeWireServer.h"
#include "tests/platform/pipewire/VideoProducer.h"

namespace {

using namespace scm;
using namespace std::chrono_literals;

std::set<int> threadIds() {
  std::set<int> ids;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stoi(entry.path().filename().string()));
  return ids;
}

// CPU time of these threads so far, in nanoseconds.
long long cpuOf(const std::set<int>& ids) {
  long long total = 0;
  for (int id : ids) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
  bool hold = false;
  media::SampleBufferRef last;
  wayland::PwFrameHandler handler() {
    return [this](media::SampleBufferRef sample) {
      std::lock_guard lock(mutex);
      ++count;
      last = hold ? std::move(sample) : nullptr;
      changed.notify_all();
    };
  }
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return count >= n; });
  }
};

struct Opened {
  std::mutex mutex;
  std::condition_variable done;
  std::shared_ptr<wayland::PwStream> stream;
  bool finished = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  harness::PipeWireServer server;
  test::ProducerOptions producerOptions;
  producerOptions.width = 1920;
  producerOptions.height = 1080;
  producerOptions.format = SPA_VIDEO_FORMAT_BGRx;
  producerOptions.markOnlyAfterFirst = true;
  test::VideoProducer producer(server.connect(), producerOptions);
  const auto producers = threadIds();  // this thread, the producer's and the harness's
  std::printf("PipeWire stream, consumer CPU per frame (1920x1080 BGRx MemFd, %d frames a pass)\n",
              frames);

  auto pass = [&](const char* what, int width, int height, bool cursorOnly, bool hold) {
    Sink sink;
    sink.hold = hold;
    auto opened = std::make_shared<Opened>();
    wayland::PwStreamOptions options;
    options.remoteFd = server.connect();
    options.nodeId = producer.nodeId();
    options.width = width;
    options.height = height;
    options.minimumFrameInterval = 1ns;
    options.name = "bench";
    wayland::PwStream::open(options, sink.handler(), nullptr,
                            [opened](std::shared_ptr<wayland::PwStream> s, rt::ErrorRef error) {
                              if (error) std::fprintf(stderr, "%s\n", error->description().c_str());
                              std::lock_guard lock(opened->mutex);
                              opened->stream = std::move(s);
                              opened->finished = true;
                              opened->done.notify_all();
                            });
    {
      std::unique_lock lock(opened->mutex);
      opened->done.wait_for(lock, 30s, [&] { return opened->finished; });
    }
    if (!opened->stream || !producer.waitStreaming()) {
      std::printf("  %s: the stream did not open\n", what);
      return;
    }
    auto frame = test::ProducedFrame::numbered(1);
    frame.cursor = test::ProducedFrame::Cursor{100, 100, true, true};
    while (!producer.push(frame)) {
    }
    sink.wait(1);
    std::set<int> consumer;
    for (int id : threadIds())
      if (!producers.count(id)) consumer.insert(id);
    const long long start = cpuOf(consumer);
    for (int n = 0; n < frames; ++n) {
      auto next = test::ProducedFrame::numbered(static_cast<std::uint64_t>(n + 2));
      next.cursor = test::ProducedFrame::Cursor{101 + n % 500, 101 + n % 300, true, false};
      next.empty = cursorOnly;
      while (!producer.push(next)) {
      }
      if (!sink.wait(static_cast<std::size_t>(n + 2))) {
        std::printf("  %s: frame %d did not come\n", what, n + 2);
        return;
      }
    }
    const long long used = cpuOf(consumer) - start;
    opened->stream->stop();
    std::printf("  %-58s %8.3f ms\n", what, used / 1e6 / frames);
  };
  for (int round = 0; round < 2; ++round) {
    std::printf("round %d\n", round + 1);
    pass("full frames at 1:1", 0, 0, false, false);
    pass("full frames scaled to 1280x720", 1280, 720, false, false);
    pass("cursor moves as metadata, host lets go of each frame", 0, 0, true, false);
    pass("cursor moves as metadata, host holds the last frame", 0, 0, true, true);
  }
  std::printf("An embedded cursor costs the consumer a full frame per pointer move.\n");
  return 0;
}
