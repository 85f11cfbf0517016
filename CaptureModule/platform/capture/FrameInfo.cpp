/*
 * Packs a frame's status, changed rectangles and place in its run into an attachment dictionary,
 * and reads the rectangles and the place back from a sample. Writer and readers agree only through
 * the shared keys and the stored value types, so both sides must change together.
 */
#include "CaptureModule/platform/capture/FrameInfo.h"

#include <atomic>

namespace scm::sc {

std::uint64_t newFrameRun() {
  static std::atomic<std::uint64_t> last{0};
  // The increment comes before the return, so the first run is 1, and its atomicity gives
  // concurrent callers different numbers.
  return ++last;
}

rt::Dictionary completeFrameInfo(const std::vector<sys::Rect>& dirtyRects, std::uint64_t run,
                                 std::uint64_t number) {
  rt::Array rects;
  rects.reserve(dirtyRects.size());
  for (const sys::Rect& r : dirtyRects)
    rects.emplace_back(
        rt::Dictionary{{"X", r.x}, {"Y", r.y}, {"Width", r.width}, {"Height", r.height}});
  rt::Dictionary info;
  info.emplace(std::string(kStreamFrameInfoStatus), kFrameStatusComplete);
  info.emplace(std::string(kStreamFrameInfoDirtyRects), std::move(rects));
  info.emplace(std::string(kFrameInfoRun), run);
  info.emplace(std::string(kFrameInfoNumber), number);
  return info;
}

std::optional<FramePlace> framePlace(const media::SampleBuffer& sample) {
  const rt::Dictionary& info = sample.attachments();
  auto run = info.find(kFrameInfoRun);
  auto number = info.find(kFrameInfoNumber);
  if (run == info.end() || number == info.end()) return std::nullopt;
  const std::uint64_t* r = run->second.get<std::uint64_t>();
  const std::uint64_t* n = number->second.get<std::uint64_t>();
  if (!r || !n) return std::nullopt;
  return FramePlace{*r, *n};
}

std::optional<std::vector<sys::Rect>> dirtyRects(const media::SampleBuffer& sample) {
  auto found = sample.attachments().find(kStreamFrameInfoDirtyRects);
  if (found == sample.attachments().end()) return std::nullopt;
  const rt::Array* rects = found->second.get<rt::Array>();
  if (!rects) return std::nullopt;
  // A missing field, or one that is neither a double nor a signed 64-bit integer, reads as 0: with
  // only X = 5 and Width = 2.5 present, the rectangle is (5, 0, 2.5, 0).
  auto number = [](const rt::Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end()) return 0.0;
    if (const double* v = it->second.get<double>()) return *v;
    if (const std::int64_t* v = it->second.get<std::int64_t>()) return static_cast<double>(*v);
    return 0.0;
  };
  std::vector<sys::Rect> out;
  // Entries that are not dictionaries are skipped, so the list may come back empty, which is
  // distinct from nullopt.
  for (const rt::Value& value : *rects)
    if (const rt::Dictionary* d = value.get<rt::Dictionary>())
      out.push_back({number(*d, "X"), number(*d, "Y"), number(*d, "Width"), number(*d, "Height")});
  return out;
}

}  // namespace scm::sc
