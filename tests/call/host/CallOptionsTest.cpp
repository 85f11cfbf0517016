// The call host's command line: every option read as documented, and the first bad one named.

#include <gtest/gtest.h>

#include "programs/call/CallOptions.h"

namespace scm::call::test {
namespace {

// The parser gets an empty list, so each value checked here comes from CallOptions itself and not
// from an argument.
TEST(CallOptionsTest, DefaultsAreALoopbackCallOfTheFirstDisplayAt1080p30) {
  ParsedCallOptions parsed = parseCallOptions({});
  ASSERT_EQ(parsed.error, "");
  const CallOptions& o = parsed.options;
  // A source can be given by index or by type and id; with neither set, the choice is left open.
  EXPECT_FALSE(o.sourceIndex || o.sourceTypeAndId);
  EXPECT_EQ(o.width, 1920);
  EXPECT_EQ(o.height, 1080);
  EXPECT_EQ(o.fps, 30);
  EXPECT_EQ(o.codec, Codec::automatic);
  EXPECT_EQ(o.ice, IceScope::loopback);
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.browser, "none");
  EXPECT_EQ(o.feed, Feed::module);
  EXPECT_FALSE(o.audio);
}

// The values differ from the defaults checked above, so an option that was accepted but not stored
// would show up here.
TEST(CallOptionsTest, ReadsEveryOption) {
  ParsedCallOptions parsed = parseCallOptions(
      {"--source=window:42", "--width=1280", "--height=720", "--fps=60", "--audio", "--codec=vp8",
       "--bitrate=2500", "--port=8089", "--ice=all", "--browser=/usr/bin/chromium",
       "--seconds=8", "--report=out/run.json", "--feed=ximagesrc"});
  ASSERT_EQ(parsed.error, "");
  const CallOptions& o = parsed.options;
  // Stops the test before the pair is read through an empty value.
  ASSERT_TRUE(o.sourceTypeAndId);
  EXPECT_EQ(o.sourceTypeAndId->first, "window");
  EXPECT_EQ(o.sourceTypeAndId->second, "42");
  EXPECT_EQ(o.width, 1280);
  EXPECT_EQ(o.height, 720);
  EXPECT_EQ(o.fps, 60);
  EXPECT_TRUE(o.audio);
  EXPECT_EQ(o.codec, Codec::vp8);
  EXPECT_EQ(o.bitrateKbps, 2500);
  EXPECT_EQ(o.port, 8089);
  EXPECT_EQ(o.ice, IceScope::all);
  EXPECT_EQ(o.browser, "/usr/bin/chromium");
  EXPECT_EQ(o.seconds, 8);
  EXPECT_EQ(o.reportPath, "out/run.json");
  EXPECT_EQ(o.feed, Feed::ximagesrc);
  // A bare number fills sourceIndex, while the type:id form fills the pair, so this form needs a
  // parse of its own.
  EXPECT_EQ(*parseCallOptions({"--source=2"}).options.sourceIndex, 2u);
}

TEST(CallOptionsTest, NamesTheFirstBadOption) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The edges matter here: 65536 is one past the highest port, and 'display:' has a type but no
  // id. In the three-option row --fps=30 is good, so the error names --colour, and the bad --codec
  // after it goes unmentioned.
  for (const Case& c : std::vector<Case>{
           {{"--codec=h265"}, "bad value for --codec: 'h265'"},
           {{"--port=65536"}, "bad value for --port: '65536'"},
           {{"--port=-1"}, "bad value for --port: '-1'"},
           {{"--ice=lan"}, "bad value for --ice: 'lan'"},
           {{"--source=display:"}, "bad value for --source: 'display:'"},
           {{"--source=two"}, "bad value for --source: 'two'"},
           {{"--width=0"}, "bad value for --width: '0'"},
           {{"--fps=1000"}, "bad value for --fps: '1000'"},
           {{"--seconds=-2"}, "bad value for --seconds: '-2'"},
           {{"--browser="}, "bad value for --browser: ''"},
           {{"--feed=v4l2"}, "bad value for --feed: 'v4l2'"},
           {{"--fps=30", "--colour=red", "--codec=h265"}, "unknown option '--colour'"},
           {{"call"}, "unknown argument 'call'"},
       })
    EXPECT_EQ(parseCallOptions(c.arguments).error, c.error) << c.arguments.back();
}

}  // namespace
}  // namespace scm::call::test
