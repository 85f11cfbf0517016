/*
 * Joins the page's measurements with the host's counters into one JSON summary, and turns such a
 * summary into indented lines of text. summarize reads the page with a fallback for missing keys:
 * mostly -1 for times and rates that were not measured, 0 for counts. describeSummary works from
 * the summary alone, so a figure must be stored there before it can be printed. healthJson runs
 * apart from both: its result comes in through HostFigures::health and is copied under "health".
 * Nothing is kept between calls.
 */
#include "programs/call/CallReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace scm::call {
namespace {

using nlohmann::json;

// Nearest-rank percentile, so the result is one of the values and not an interpolation; -1 when
// there are none. The vector is taken by value because it gets sorted here and callers keep their
// own order. With four values, q 0.50 gives rank 2 and index 1, and q 0.99 gives ceil(3.96) = 4
// and index 3.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  // The rank counts from one. The two guards keep the index inside the vector for a q of 0 and for
  // a product that rounds up past the size.
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// An empty set gives count 0 and -1 in the other fields, so readers can tell "no samples" from a
// latency of zero.
json percentiles(const std::vector<double>& v) {
  return {{"count", v.size()},
          {"p50", percentile(v, 0.50)},
          {"p90", percentile(v, 0.90)},
          {"p99", percentile(v, 0.99)},
          {"max", v.empty() ? -1.0 : *std::max_element(v.begin(), v.end())}};
}

// A missing key, a null or a value of another type gives the fallback. find returns end() on a
// JSON value that is not an object, so such a value also ends in the fallback and does not throw.
double number(const json& j, const char* key, double otherwise = -1) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : otherwise;
}

// Milliseconds between two page events (host clock, microseconds), or -1.
double between(const json& events, const char* from, const char* to) {
  // Events at 2,000,000 and 2,350,000 give 350 ms. The fallback of -1 doubles as the mark of an
  // event that never came.
  double a = number(events, from), b = number(events, to);
  return a < 0 || b < 0 ? -1 : (b - a) / 1000.0;
}

const char* noticeKind(engine::CaptureNoticeKind kind) {
  switch (kind) {
    case engine::CaptureNoticeKind::restarted:
      return "restarted";
    case engine::CaptureNoticeKind::followedWindow:
      return "followedWindow";
    case engine::CaptureNoticeKind::reconnectedAudio:
      return "reconnectedAudio";
  }
  // Reached only for a value outside the cases above. Without a default label the compiler can
  // warn when the enumeration grows.
  return "notice";
}

}  // namespace

json healthJson(const engine::CaptureStatistics& s,
                const std::vector<engine::CaptureNotice>& notices) {
  // Starts as an array so that a run without notices yields [] and not null.
  json heard = json::array();
  for (const engine::CaptureNotice& n : notices)
    heard.push_back({{"kind", noticeKind(n.kind)}, {"message", n.message}});
  // describeSummary looks these keys up by name and falls back to a default when one is absent, so
  // a key renamed here prints as zero there without an error.
  return {{"capturing", s.capturing},
          {"seconds", s.seconds},
          {"framesProduced", s.framesProduced},
          {"framesHandedOver", s.framesHandedOver},
          {"framesDelivered", s.framesDelivered},
          {"dropped",
           s.droppedNoFreeBuffer + s.droppedPace + s.droppedHostTooSlow + s.droppedNotStreaming},
          {"droppedNoFreeBuffer", s.droppedNoFreeBuffer},
          {"droppedPace", s.droppedPace},
          {"droppedHostTooSlow", s.droppedHostTooSlow},
          {"droppedNotStreaming", s.droppedNotStreaming},
          {"latencyP50Ms", s.latencyP50Ms},
          {"latencyP99Ms", s.latencyP99Ms},
          {"latencyFrames", s.latencyFrames},
          {"audioBuffers", s.audioBuffers},
          {"audioGaps", s.audioGaps},
          {"audioGapMs", s.audioGapMs},
          {"audioDriftPpm", s.audioDriftPpm},
          {"audioVideoOffsetMs", s.audioVideoOffsetMs},
          {"audioReconnects", s.audioReconnects},
          {"watchdogRestarts", s.watchdogRestarts},
          {"windowsFollowed", s.windowsFollowed},
          {"notices", std::move(heard)}};
}

json summarize(const json& page, const HostFigures& host) {
  json s;
  s["codec"] = host.codec;
  s["feed"] = host.feed;
  s["source"] = host.source;
  s["capture"] = {{"width", host.width}, {"height", host.height}, {"fps", host.fps}};
  // The key exists only when the page reported an error; describeSummary tests for its presence.
  if (page.contains("error")) s["error"] = page["error"];
  const json events = page.value("events", json::object());
  s["connected"] = events.contains("pc-connected");
  s["connectMs"] = between(events, "page-loaded", "first-frame");
  s["joinMs"] = between(events, "pc-connected", "first-frame");

  const json stats = page.value("stats", json::array());
  // The counters below are read from the last sample alone, as running totals; only the frame rate
  // uses the whole list.
  const json last = stats.empty() ? json::object() : stats.back();
  double firstFrameUs = number(events, "first-frame");
  // Both stamps are in microseconds: a first frame at 1,000,000 and a last sample at 11,000,000
  // give 10 s. Zero when no sample or no first frame exists.
  double receivingSeconds =
      stats.empty() || firstFrameUs < 0 ? 0 : (number(last, "at") - firstFrameUs) / 1e6;
  std::vector<double> rates;
  // Samples without a rate are left out, so that their -1 does not pull the median down.
  for (const json& st : stats)
    if (double r = number(st, "framesPerSecond"); r >= 0) rates.push_back(r);
  // WebRTC reports jitter in seconds, so 0.004 is stored as 4 ms.
  s["video"] = {{"framesDecoded", number(last, "framesDecoded", 0)},
                {"framesPerSecondMedian", percentile(rates, 0.5)},
                {"packetsLost", number(last, "packetsLost", 0)},
                {"framesDropped", number(last, "framesDropped", 0)},
                {"keyFramesDecoded", number(last, "keyFramesDecoded", 0)},
                {"jitterMs", number(last, "jitter", 0) * 1000},
                {"frameWidth", number(last, "frameWidth", 0)},
                {"frameHeight", number(last, "frameHeight", 0)},
                {"receivingSeconds", receivingSeconds}};

  // The marks read, in the order the page was handed its frames.
  const json frames = page.value("frames", json::array());
  // Each mark is compared with the one just before it, not with the highest so far. For 5, 6, 6,
  // 4, 7 the second 6 is a repeat and the 4 goes backwards; the 7 is then compared with 4 and
  // counts as neither.
  std::uint64_t backwards = 0, repeats = 0;
  double previous = -1;
  std::vector<double> toReceive, toPresent;
  double firstReceivedUs = -1;
  for (const json& f : frames) {
    if (!f.is_array() || f.size() < 4) continue;
    // A row holds the mark's number, then the times of painting, receiving and presenting in
    // microseconds.
    double n = f[0].get<double>(), paint = f[1].get<double>();
    double received = f[2].get<double>(), presented = f[3].get<double>();
    if (previous >= 0 && n < previous) ++backwards;
    if (previous >= 0 && n == previous) ++repeats;
    previous = n;
    if (firstReceivedUs < 0) firstReceivedUs = received;
    // With the first mark received at 10,000,000, only frames painted at 12,000,000 or later are
    // measured. Frames that carry the first row's number are left out as well, whenever they come.
    if (paint - firstReceivedUs >= kSteadyAfterSeconds * 1e6 && n != frames[0][0].get<double>()) {
      // Painted at 12,000,000 and received at 12,045,000 gives 45 ms.
      toReceive.push_back((received - paint) / 1000.0);
      toPresent.push_back((presented - paint) / 1000.0);
    }
  }
  s["marks"] = {{"read", frames.size()},
                {"unreadable", page.value("unreadable", 0)},
                {"first", frames.empty() ? -1.0 : frames.front()[0].get<double>()},
                {"last", frames.empty() ? -1.0 : frames.back()[0].get<double>()},
                {"backwards", backwards},
                {"repeats", repeats}};
  s["latencyMs"] = {{"paintToReceive", percentiles(toReceive)},
                    {"paintToPresent", percentiles(toPresent)}};

  // Without audio from the page the summary gets no "audio" key, and describeSummary leaves out
  // its line.
  if (page.contains("audio")) {
    const json& a = page["audio"];
    double total = number(a, "totalSamplesReceived", 0), concealed = number(a, "concealedSamples", 0);
    // When no samples arrived the share is 100 %, so a silent stream does not look perfect.
    // Otherwise 480 concealed of 48,000 gives 1 %.
    s["audio"] = {{"packetsReceived", number(a, "packetsReceived", 0)},
                  {"packetsLost", number(a, "packetsLost", 0)},
                  {"totalSamplesReceived", total},
                  {"concealedSamples", concealed},
                  {"concealedPercent", total > 0 ? 100 * concealed / total : 100.0}};
    if (page.contains("audioProbe")) {
      s["audio"]["peakHz"] = number(page["audioProbe"], "peakHz");
      s["audio"]["binHz"] = number(page["audioProbe"], "binHz");
      s["audio"]["peakDb"] = number(page["audioProbe"], "peakDb");
      s["audio"]["levelDbfs"] = number(page["audioProbe"], "levelDbfs", -200);
    }
  }
  // The divisors are checked first, since a run may end before a frame reached the encoder. 2.5 s
  // of CPU over 500 frames is 5 ms per frame; 1,250,000 bytes in 10 s are 1000 kbit/s.
  s["host"] = {{"cpuMsPerFrame", host.framesIntoEncoder
                                     ? 1000 * host.cpuSeconds / static_cast<double>(host.framesIntoEncoder)
                                     : -1.0},
               {"encoderFps", host.windowSeconds > 0
                                  ? static_cast<double>(host.framesEncoded) / host.windowSeconds
                                  : 0.0},
               {"kbps", host.windowSeconds > 0
                            ? 8.0 * static_cast<double>(host.bytesEncoded) / host.windowSeconds / 1000
                            : 0.0},
               {"framesPushed", host.framesPushed},
               {"framesRepeated", host.framesRepeated},
               {"framesRefused", host.framesRefused},
               {"audioBuffers", host.audioBuffers}};
  if (!host.health.is_null()) s["health"] = host.health;
  return s;
}

// Expects an object made by summarize: "video", "marks", "latencyMs" and "host" are read with the
// const operator[], which must not be given a missing key. The optional parts are tested with
// contains first.
std::string describeSummary(const json& s) {
  char line[512];
  std::string out = "Summary\n";
  // The values go through C variable arguments, so their types must match the format. The default
  // given to value() decides the type it returns: 0ull goes with %llu and 0.0 with %f. Strings
  // from value() live until the add call ends, which is long enough for their c_str().
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    out += line;
  };
  // dump() prints the error as JSON text, so it works for an object as well as for a string, which
  // appears in quotes.
  if (s.contains("error")) add("  browser error        %s\n", s["error"].dump().c_str());
  const json& v = s["video"];
  add("  codec, feed          %s, %s (%s)\n", s.value("codec", "").c_str(),
      s.value("feed", "").c_str(), s.value("source", "").c_str());
  add("  connected            %s; first frame %.0f ms after the page loaded, %.0f ms after "
      "connecting\n",
      s.value("connected", false) ? "yes" : "no", s.value("connectMs", -1.0),
      s.value("joinMs", -1.0));
  add("  frames decoded       %.0f in %.1f s (median %.0f fps), %.0fx%.0f, lost %.0f packets, "
      "dropped %.0f, jitter %.1f ms\n",
      v.value("framesDecoded", 0.0), v.value("receivingSeconds", 0.0),
      v.value("framesPerSecondMedian", 0.0), v.value("frameWidth", 0.0),
      v.value("frameHeight", 0.0), v.value("packetsLost", 0.0), v.value("framesDropped", 0.0),
      v.value("jitterMs", 0.0));
  const json& m = s["marks"];
  add("  frame marks read     %llu (frames %.0f..%.0f), %llu unreadable, %llu out of order, %llu "
      "repeated\n",
      m.value("read", 0ull), m.value("first", -1.0), m.value("last", -1.0),
      m.value("unreadable", 0ull), m.value("backwards", 0ull), m.value("repeats", 0ull));
  const json& r = s["latencyMs"]["paintToReceive"];
  add("  paint -> received    p50 %.1f ms, p90 %.1f, p99 %.1f, max %.1f (%llu frames)\n",
      r.value("p50", -1.0), r.value("p90", -1.0), r.value("p99", -1.0), r.value("max", -1.0),
      r.value("count", 0ull));
  const json& p = s["latencyMs"]["paintToPresent"];
  add("  paint -> presented   p50 %.1f ms, p99 %.1f\n", p.value("p50", -1.0), p.value("p99", -1.0));
  if (s.contains("audio")) {
    const json& a = s["audio"];
    add("  audio                %.0f packets, %.0f lost, %.2f%% of samples concealed, level %.1f "
        "dBFS, peak %.1f Hz (bins of %.1f Hz)\n",
        a.value("packetsReceived", 0.0), a.value("packetsLost", 0.0),
        a.value("concealedPercent", 100.0), a.value("levelDbfs", -200.0), a.value("peakHz", -1.0),
        a.value("binHz", -1.0));
  }
  const json& h = s["host"];
  add("  host                 %.2f ms CPU per frame, encoder %.1f fps, %.0f kbit/s; %llu frames "
      "pushed (%llu idle repeats)\n",
      h.value("cpuMsPerFrame", -1.0), h.value("encoderFps", 0.0), h.value("kbps", 0.0),
      h.value("framesPushed", 0ull), h.value("framesRepeated", 0ull));
  if (s.contains("health")) {
    const json& m = s["health"];
    add("  module health        %llu delivered, %llu dropped (%llu pace, %llu no free buffer, %llu "
        "host too slow), capture -> callback p50 %.1f ms, p99 %.1f\n",
        m.value("framesDelivered", 0ull), m.value("dropped", 0ull), m.value("droppedPace", 0ull),
        m.value("droppedNoFreeBuffer", 0ull), m.value("droppedHostTooSlow", 0ull),
        m.value("latencyP50Ms", 0.0), m.value("latencyP99Ms", 0.0));
    // Drift and offset print with an explicit sign, because either can fall on both sides of zero.
    add("                       audio %llu buffers, %llu gaps, drift %+.1f ppm, audio - video "
        "%+.1f ms; %llu watchdog restarts, %llu audio reconnects, %llu windows followed\n",
        m.value("audioBuffers", 0ull), m.value("audioGaps", 0ull), m.value("audioDriftPpm", 0.0),
        m.value("audioVideoOffsetMs", 0.0), m.value("watchdogRestarts", 0ull),
        m.value("audioReconnects", 0ull), m.value("windowsFollowed", 0ull));
    for (const json& n : m.value("notices", json::array()))
      add("  notice               %s: %s\n", n.value("kind", "").c_str(),
          n.value("message", "").c_str());
  }
  return out;
}

}  // namespace scm::call
