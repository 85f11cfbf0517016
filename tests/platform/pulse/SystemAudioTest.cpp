// System audio from a private sound server: content (a tone at its frequency and level), the
// format the module's audio record reads, capture times, leaving this process's playback out,
// the default output changing, the server lost and back, and no server at all.

#include <gtest/gtest.h>
#include <pulse/def.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "CaptureModule/platform/capture/StreamConfiguration.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "tests/platform/pulse/PulseTestSupport.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

struct Started {
  std::shared_ptr<sc::SystemAudioCapture> capture;
  rt::ErrorRef error;
};

using WithoutServer = sc::SystemAudioCapture::WithoutServer;

Started startCapture(sc::SystemAudioSource& source, Collector& collector, std::int64_t rate = 48000,
                     std::int64_t channels = 2, bool exclude = false,
                     WithoutServer withoutServer = WithoutServer::fail,
                     std::function<void()> onReconnect = {}) {
  sc::StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.sampleRate = rate;
  configuration.channelCount = channels;
  configuration.excludesCurrentProcessAudio = exclude;
  Started started;
  started.capture = source.makeCapture(configuration, collector.callback());
  if (onReconnect) started.capture->setReconnectHandler(std::move(onReconnect));
  std::promise<rt::ErrorRef> done;
  started.capture->start(withoutServer, [&done](rt::ErrorRef e) { done.set_value(std::move(e)); });
  auto answer = done.get_future();
  if (answer.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "start did not complete";
    return started;
  }
  started.error = answer.get();
  return started;
}

class SystemAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = startServer();
    ASSERT_TRUE(server_);
    source_ = pulse::makeSystemAudioSource({server_->address(), 3000ms});
  }
  std::unique_ptr<harness::SoundServer> server_;
  std::shared_ptr<sc::SystemAudioSource> source_;
};

struct FormatCase {
  std::int64_t rate, channels;
  double lowest, highest;  // the server's downmix and resampler decide a mono level
};

class SystemAudioFormatTest : public SystemAudioTest,
                              public ::testing::WithParamInterface<FormatCase> {};

TEST_P(SystemAudioFormatTest, ToneIntoTheOutputIsCapturedAtItsFrequencyAndLevel) {
  const auto [rate, channels, lowest, highest] = GetParam();
  Collector collector;
  auto started = startCapture(*source_, collector, rate, channels);
  ASSERT_FALSE(started.error) << started.error->description();
  auto tone = server_->writeTone("tone", 1000, 0.5, 5);
  auto player = server_->play(tone, harness::SoundServer::kOutput);
  ASSERT_TRUE(collector.waitTone(1000, 0.4)) << "tone not found in the captured audio";
  const auto from = collector.frames();
  ASSERT_TRUE(collector.waitFrames(from, static_cast<std::size_t>(rate / 5)));
  const auto window = collector.since(from);
  const double r = static_cast<double>(rate);
  EXPECT_GE(steadyLevel(window, 1000, r), lowest);
  EXPECT_LE(steadyLevel(window, 1000, r), highest);
  // At its frequency, not near it: a wrong rate would shift it out of the 1000 Hz bin.
  EXPECT_LT(steadyLevel(window, 1300, r), 0.05);
  EXPECT_EQ(collector.channels(), static_cast<std::uint32_t>(channels));
  EXPECT_EQ(collector.rate(), static_cast<double>(rate));
  EXPECT_EQ(collector.formatID(), media::kAudioFormatLinearPCM);
  EXPECT_EQ(collector.bitsPerChannel(), 32u);
  started.capture->stop();
}

INSTANTIATE_TEST_SUITE_P(Formats, SystemAudioFormatTest,
                         ::testing::Values(FormatCase{48000, 2, 0.45, 0.55},
                                           FormatCase{44100, 1, 0.3, 0.8}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz" +
                                  std::to_string(info.param.channels) + "ch";
                         });

// Presentation times are the steady-clock times at which the buffers' first frames were
// captured: contiguous audio has contiguous times (each buffer starts exactly where the one
// before ended), they never step back, and they step forward only past audio the server lost
// (a loaded machine), by more than the 20 ms that they may stray from the server's estimate;
// no frame is dated more than that after it arrived.
// A tone this process starts playing at t is found within [t - 100 ms, t + 250 ms].
TEST_F(SystemAudioTest, TimesAreCaptureTimesOnTheSteadyClock) {
  Collector collector;
  auto started = startCapture(*source_, collector);
  ASSERT_FALSE(started.error) << started.error->description();
  ASSERT_TRUE(collector.waitFrames(0, 48000));
  const auto from = collector.frames();
  OwnTone tone(server_->address(), harness::SoundServer::kOutput, 800, 0.5);
  ASSERT_TRUE(collector.waitTone(800, 0.3, 10s, 480));
  started.capture->stop();

  auto stamps = collector.stamps();
  ASSERT_GT(stamps.size(), 100u);
  std::int64_t previousEnd = 0;
  std::size_t index = 0;
  for (const auto& s : stamps) {
    const auto arrived =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.arrived.time_since_epoch()).count();
    const std::int64_t end = s.pts + s.frames * 1'000'000'000 / 48000;
    EXPECT_LE(end, arrived + 20'000'000) << "buffer " << index << " dated after it arrived";
    EXPECT_GE(s.pts, arrived - 1'000'000'000);  // a generous bound: delivery may be slow
    if (previousEnd) {
      const std::int64_t step = s.pts - previousEnd;
      EXPECT_TRUE(std::abs(step) <= 1000 || step > 20'000'000)
          << "buffer " << index << " starts " << step << " ns after the one before ended";
    }
    previousEnd = end;
    ++index;
  }
  // The onset: the first 5 ms window after `from` that holds the tone.
  const auto after = collector.since(from);
  std::size_t onset = after.size();
  for (std::size_t i = 0; i + 240 <= after.size(); i += 48)
    if (toneLevel(std::vector<float>(after.begin() + static_cast<std::ptrdiff_t>(i),
                                     after.begin() + static_cast<std::ptrdiff_t>(i + 240)),
                  800, 48000) > 0.2) {
      onset = i;
      break;
    }
  ASSERT_LT(onset, after.size());
  // The capture time of frame `from + onset`.
  std::int64_t frame = static_cast<std::int64_t>(from + onset), counted = 0, onsetPts = 0;
  for (const auto& s : stamps) {
    if (frame < counted + s.frames) {
      onsetPts = s.pts + (frame - counted) * 1'000'000'000 / 48000;
      break;
    }
    counted += s.frames;
  }
  const auto played =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tone.started().time_since_epoch())
          .count();
  // The latency the server reports may be off by one of its periods (about 21 ms), and by more
  // on a loaded machine, where its timing updates come late: 100 ms is the stated bound.
  EXPECT_GE(onsetPts, played - 100'000'000) << "captured before it was played";
  EXPECT_LE(onsetPts, played + 250'000'000) << "capture time far behind the playback";
}

struct ExclusionCase {
  const char* name;
  bool exclude;
  bool ownPresent;
};

class SystemAudioExclusionTest : public SystemAudioTest,
                                 public ::testing::WithParamInterface<ExclusionCase> {};

// This process plays 600 Hz, another process (paplay) 1500 Hz, both into the default output.
TEST_P(SystemAudioExclusionTest, ThisProcessPlaybackIsLeftOutOnlyWhenAsked) {
  const auto param = GetParam();
  OwnTone own(server_->address(), harness::SoundServer::kOutput, 600, 0.4);
  auto other =
      server_->play(server_->writeTone("other", 1500, 0.4, 10), harness::SoundServer::kOutput);
  Collector collector;
  auto started = startCapture(*source_, collector, 48000, 2, param.exclude);
  ASSERT_FALSE(started.error) << started.error->description();
  ASSERT_TRUE(collector.waitTone(1500, 0.3)) << "the other application's playback is missing";
  const auto from = collector.frames();
  ASSERT_TRUE(collector.waitFrames(from, 24000));
  const auto window = collector.since(from);
  EXPECT_NEAR(steadyLevel(window, 1500, 48000), 0.4, 0.03);
  if (param.ownPresent) {
    EXPECT_NEAR(steadyLevel(window, 600, 48000), 0.4, 0.03);
  } else {
    EXPECT_LT(steadyLevel(window, 600, 48000), 0.01);
  }
  started.capture->stop();
}

INSTANTIATE_TEST_SUITE_P(Exclusion, SystemAudioExclusionTest,
                         ::testing::Values(ExclusionCase{"Excluded", true, false},
                                           ExclusionCase{"Included", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Leaving this process out, a capture records the output's monitor while this process plays
// nothing there, the mix of the other applications' playback while it plays, and the monitor
// again once it stops: each switch said once, this process never heard once switched, and no
// audio doubled across either switch. (A hole is not checked for: the server itself may stall
// for a moment when a playback stream joins on a loaded machine, and nothing is invented for it.)
TEST_F(SystemAudioTest, ExclusionSwitchesToTheMixWhileThisProcessPlays) {
  rt::CapturedLog log;
  const std::string toMix =
      "System audio: this process plays on the output; mixing the other applications' playback";
  const std::string toMonitor =
      "System audio: this process no longer plays on the output; recording the output's monitor";
  auto other =
      server_->play(server_->writeTone("other", 1500, 0.4, 10), harness::SoundServer::kOutput);
  Collector collector;
  auto started = startCapture(*source_, collector, 48000, 2, true);
  ASSERT_FALSE(started.error) << started.error->description();
  ASSERT_TRUE(collector.waitTone(1500, 0.3)) << "the other application's playback is missing";
  std::size_t mixedAt = 0;  // frames captured when each switch was said
  {
    OwnTone own(server_->address(), harness::SoundServer::kOutput, 600, 0.4);
    ASSERT_TRUE(eventually([&] { return countOf(log.entries(), toMix) == 1; }));
    mixedAt = collector.frames();
    const auto from = mixedAt + 4800;  // past the switch itself
    // On a loaded machine the server may take a moment to feed the mix evenly: the other
    // application's tone comes whole within a bound. This process is never heard meanwhile.
    ASSERT_TRUE(collector.waitFrames(from, 24000));
    EXPECT_TRUE(collector.waitTone(1500, 0.37, 10s, 24000));
    EXPECT_NEAR(steadyLevel(collector.last(24000), 1500, 48000), 0.4, 0.03);
    EXPECT_LT(steadyLevel(collector.since(from), 600, 48000), 0.01);
  }
  ASSERT_TRUE(eventually([&] { return countOf(log.entries(), toMonitor) == 1; }));
  const auto monitorAt = collector.frames();
  const auto from = monitorAt + 4800;
  ASSERT_TRUE(collector.waitFrames(from, 24000));
  EXPECT_TRUE(collector.waitTone(1500, 0.37, 10s, 24000));
  EXPECT_NEAR(steadyLevel(collector.last(24000), 1500, 48000), 0.4, 0.03);
  started.capture->stop();
  EXPECT_EQ(countOf(log.entries(), toMix), 1u);
  EXPECT_EQ(countOf(log.entries(), toMonitor), 1u);
  // Times never step back across the switches: each buffer starts where the one before ended
  // (within the rounding to a frame at the hand-back), or later where audio was missed.
  std::int64_t previousEnd = 0, frame = 0;
  for (const auto& s : collector.stamps()) {
    if (previousEnd) {
      EXPECT_GE(s.pts, previousEnd - 100'000)
          << "at frame " << frame << "; switched at " << mixedAt << " and " << monitorAt;
    }
    previousEnd = s.pts + s.frames * 1'000'000'000 / 48000;
    frame += s.frames;
  }
}

TEST_F(SystemAudioTest, FollowsTheDefaultOutputWhenItChanges) {
  rt::CapturedLog log;
  server_->pactl({"load-module", "module-null-sink", "sink_name=second"});
  Collector collector;
  auto started = startCapture(*source_, collector);
  ASSERT_FALSE(started.error) << started.error->description();
  auto player = server_->play(server_->writeTone("second", 1200, 0.5, 10), "second");
  ASSERT_TRUE(collector.waitFrames(0, 9600));
  EXPECT_LT(steadyLevel(collector.last(4800), 1200, 48000), 0.01);  // not the default yet
  server_->pactl({"set-default-sink", "second"});
  EXPECT_TRUE(collector.waitTone(1200, 0.4)) << "capture did not follow the new default";
  EXPECT_TRUE(eventually([&] {
    return countOf(log.entries(), "System audio follows the new default device: second.monitor") ==
           1;
  })) <<
      [&] {
        std::string said;
        for (auto& e : log.entries())
          if (e.find("follows") != std::string::npos || e.find("⚠️") != std::string::npos)
            said += e + "\n";
        return said;
      }();
  started.capture->stop();
}

TEST_F(SystemAudioTest, LostServerStopsTheAudioAndItComesBackWhenAServerAnswers) {
  rt::CapturedLog log;
  Collector collector;
  std::atomic<int> reconnects{0};
  auto started = startCapture(*source_, collector, 48000, 2, false, WithoutServer::fail,
                              [&reconnects] { ++reconnects; });
  ASSERT_FALSE(started.error) << started.error->description();
  ASSERT_TRUE(collector.waitFrames(0, 4800));
  server_->kill();
  ASSERT_TRUE(eventually(
      [&] { return countOf(log.entries(), "System audio lost the sound server") == 1; }));
  // Nothing arrives for the gap: two reconnect attempts pass without a sample.
  ASSERT_TRUE(
      eventually([&] { return countOf(log.entries(), "System audio: reconnecting") == 1; }));
  const auto duringGap = collector.frames();
  server_->restart();
  auto player =
      server_->play(server_->writeTone("back", 900, 0.5, 10), harness::SoundServer::kOutput);
  EXPECT_TRUE(collector.waitTone(900, 0.4, 20s)) << "audio did not come back";
  EXPECT_GT(collector.frames(), duringGap);
  started.capture->stop();
  const auto entries = log.entries();
  EXPECT_EQ(countOf(entries, "System audio lost the sound server"), 1u);
  EXPECT_EQ(countOf(entries, "System audio: reconnecting to the sound server"), 1u);
  EXPECT_EQ(countOf(entries, "System audio: the sound server answers again; audio resumed"), 1u);
  EXPECT_EQ(reconnects.load(), 1) << "the capture's stream hears of each reconnect once";
}

// A share of the screen asks to wait for a server that is not there at the start: the start
// succeeds without audio, says so once, and the audio comes as soon as a server answers.
TEST_F(SystemAudioTest, AStartThatWaitsForAServerSucceedsAndTheAudioComesWhenOneAnswers) {
  server_->kill();  // its socket stays behind: Connection refused
  rt::CapturedLog log;
  Collector collector;
  std::atomic<int> reconnects{0};
  auto started = startCapture(*source_, collector, 48000, 2, false, WithoutServer::wait,
                              [&reconnects] { ++reconnects; });
  ASSERT_FALSE(started.error) << started.error->description();
  ASSERT_TRUE(eventually([&] {
    return countOf(log.entries(), "System audio: could not connect to the sound server") == 1;
  }));
  EXPECT_EQ(collector.frames(), 0u);
  server_->restart();
  auto player =
      server_->play(server_->writeTone("late", 800, 0.5, 10), harness::SoundServer::kOutput);
  EXPECT_TRUE(collector.waitTone(800, 0.4, 20s)) << "audio did not come with the server";
  started.capture->stop();
  const auto entries = log.entries();
  EXPECT_EQ(countOf(entries, "no audio until a sound server answers"), 1u);
  EXPECT_EQ(countOf(entries, "System audio: reconnecting"), 0u);  // said once, above
  EXPECT_EQ(countOf(entries, "System audio: a sound server answers; audio started"), 1u);
  EXPECT_EQ(reconnects.load(), 0) << "a first server is no reconnect";
}

TEST_F(SystemAudioTest, RepeatedStartsAndStopsLeaveNoStreamsOrThreads) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  Collector warmup;
  startCapture(*source_, warmup).capture->stop();
  const auto baselineThreads = threads();
  const int baselineOutputs = countListed(*server_, "source-outputs");
  const int baselineClients = countListed(*server_, "clients");
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    // Every so often, no connection of the cycles before is left on the server.
    if (i % 16 == 0) {
      ASSERT_TRUE(eventually([&] { return countListed(*server_, "clients") <= baselineClients; }))
          << "cycle " << i << ": " << countListed(*server_, "clients") << " connections, "
          << baselineClients << " before";
    }
    Collector collector;
    auto started = startCapture(*source_, collector);
    // On a loaded machine the server now and then ends a new connection during its set-up
    // ("Connection terminated", twice in some thirty full runs; its log says nothing of why).
    // The start then fails with that error, as it should; the cycle is tried again.
    for (int again = 0;
         started.error && started.error->code() == PA_ERR_CONNECTIONTERMINATED && again < 3;
         ++again) {
      ++refused;
      started.capture->stop();
      started = startCapture(*source_, collector);
    }
    if (started.error) {
      std::ifstream log(server_->folder() + "/server.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      FAIL() << "cycle " << i << ": " << started.error->description() << "\n"
             << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    }
    started.capture->stop();
  }
  RecordProperty("connections_ended_by_the_server", refused);
  EXPECT_TRUE(eventually([&] { return threads() <= baselineThreads; }))
      << threads() << " threads, " << baselineThreads << " before";
  EXPECT_TRUE(eventually([&] {
    return countListed(*server_, "source-outputs") == baselineOutputs;
  })) << countListed(*server_, "source-outputs")
      << " streams left, " << baselineOutputs << " before";
}

// A stopped capture delivers nothing more, however soon after its start it is stopped.
TEST_F(SystemAudioTest, NothingArrivesAfterStop) {
  Collector collector;
  auto started = startCapture(*source_, collector);
  ASSERT_FALSE(started.error);
  ASSERT_TRUE(collector.waitFrames(0, 480));
  started.capture->stop();
  const auto frames = collector.frames();
  EXPECT_FALSE(collector.waitFrames(frames, 1, 200ms));
  started.capture->stop();  // idempotent
}

TEST(SystemAudioWithoutServerTest, StartFailsWithConnectionRefused) {
  char pattern[] = "/tmp/scm-nosound-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string address = std::string("unix:") + pattern + "/pulse/native";
  auto source = pulse::makeSystemAudioSource({address, 3000ms});
  Collector collector;
  auto started = startCapture(*source, collector);
  ASSERT_TRUE(started.error);
  EXPECT_NE(started.error->localizedDescription().find("Connection refused"), std::string::npos)
      << started.error->localizedDescription();
  EXPECT_EQ(started.error->domain(), "PulseAudio");
  EXPECT_TRUE(pulse::probe({address, 3000ms}));
  std::filesystem::remove_all(pattern);
}

struct BadFormatCase {
  const char* name;
  std::int64_t rate, channels;
};

class SystemAudioBadFormatTest : public SystemAudioTest,
                                 public ::testing::WithParamInterface<BadFormatCase> {};

TEST_P(SystemAudioBadFormatTest, UnsupportedFormatFailsTheStartClearly) {
  Collector collector;
  auto started = startCapture(*source_, collector, GetParam().rate, GetParam().channels);
  ASSERT_TRUE(started.error);
  EXPECT_NE(started.error->localizedDescription().find("unsupported audio format"),
            std::string::npos)
      << started.error->localizedDescription();
}

INSTANTIATE_TEST_SUITE_P(Bad, SystemAudioBadFormatTest,
                         ::testing::Values(BadFormatCase{"ZeroRate", 0, 2},
                                           BadFormatCase{"NegativeChannels", 48000, -1},
                                           BadFormatCase{"TooManyChannels", 48000, 258},
                                           BadFormatCase{"HugeRate", 1LL << 40, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scm::test
