// A display without MIT-SHM (as a remote display is): frames come through plain GetImage,
// still whole and opaque, and the log says so once.

#include <sys/stat.h>

#include <fstream>

#include "CaptureModule/platform/runtime/Log.h"
#include "tests/platform/x11stream/X11StreamFixture.h"

namespace scm::x11::test {
namespace {

class X11StreamWithoutShmTest : public X11StreamTest {
 protected:
  // SetUp calls this before the server exists. The method is const, which is why the path it
  // records for TearDown is mutable.
  harness::XServerOptions serverOptions() const override {
    // Xvfb itself, with its MIT-SHM extension turned off.
    char folder[] = "/tmp/scm-noshm-XXXXXX";
    // mkdtemp fills in the name in place. If it fails, the default server is used and wrapper_
    // stays empty, so TearDown has nothing to remove.
    if (!mkdtemp(folder)) return {};
    wrapper_ = std::string(folder) + "/Xvfb";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run. exec replaces the shell, so the process that was started becomes Xvfb itself.
    std::ofstream(wrapper_) << "#!/bin/sh\nexec Xvfb \"$@\" -extension MIT-SHM\n";
    chmod(wrapper_.c_str(), 0700);
    harness::XServerOptions options;
    options.xvfbProgram = wrapper_;
    return options;
  }
  void TearDown() override {
    // The server is stopped first, then the script is removed, and the folder last, because rmdir
    // takes only an empty one.
    X11StreamTest::TearDown();
    if (!wrapper_.empty()) {
      std::remove(wrapper_.c_str());
      rmdir(wrapper_.substr(0, wrapper_.rfind('/')).c_str());
    }
  }
  mutable std::string wrapper_;
};

TEST_F(X11StreamWithoutShmTest, FramesComeThroughPlainImagesAndTheLogSaysSoOnce) {
  // Everything below depends on this: with the extension present the test would pass through the
  // other path.
  ASSERT_FALSE(connection()->hasShm());
  rt::CapturedLog log;
  const std::uint32_t window = client().open(
      {.title = "Remote", .x = 60, .y = 60, .width = 320, .height = 240, .pattern = 12});
  // The position is asked for because the window manager may place the window elsewhere than
  // requested.
  const harness::WindowGeometry area = client().geometry(window);
  const MonitorInfo left = monitor("left");
  // Two display streams, and the application stream after them, give the message three occasions
  // to appear, while the count at the end allows one.
  for (int run = 0; run < 2; ++run) {
    RunningStream display = start(displayFilter(left.id), configuration(left.width, left.height));
    std::string first;
    auto sample = display.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
      return patternMismatches(frame, area.x, area.y, area.width, area.height, 12, &first) == 0;
    });
    ASSERT_TRUE(sample) << first;
    // The bottom left pixel lies outside the window, so opacity is checked on the desktop
    // background too.
    EXPECT_EQ(pixelAt(*sample->imageBuffer(), 0, left.height - 1).a, 0xFF);
    EXPECT_TRUE(stopStream(*display.stream));
  }
  // An application's windows are composed on the server and read the same way.
  RunningStream application = start(applicationFilter(left.id, applicationOf(window)),
                                    configuration(left.width, left.height));
  std::string difference;
  auto composed = application.output->waitFrameWhere([&](const media::PixelBuffer& frame) {
    return patternMismatches(frame, area.x, area.y, area.width, area.height, 12, &difference) == 0;
  });
  ASSERT_TRUE(composed) << difference;
  // This corner holds none of the application's windows, so it must be plain black instead of
  // showing the desktop.
  EXPECT_TRUE(allPixels(*composed->imageBuffer(), 0, left.height - 50, 50, 50, kOpaqueBlack));
  EXPECT_TRUE(stopStream(*application.stream));

  std::size_t said = 0;
  for (const std::string& entry : log.entries())
    if (entry.find("MIT-SHM") != std::string::npos) ++said;
  EXPECT_EQ(said, 1u);
}

}  // namespace
}  // namespace scm::x11::test
