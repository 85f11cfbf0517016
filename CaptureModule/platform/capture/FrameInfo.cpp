#include "CaptureModule/platform/capture/FrameInfo.h"

namespace scm::sc {

rt::Dictionary completeFrameInfo(const std::vector<sys::Rect>& dirtyRects) {
  rt::Array rects;
  rects.reserve(dirtyRects.size());
  for (const sys::Rect& r : dirtyRects)
    rects.emplace_back(
        rt::Dictionary{{"X", r.x}, {"Y", r.y}, {"Width", r.width}, {"Height", r.height}});
  rt::Dictionary info;
  info.emplace(std::string(kStreamFrameInfoStatus), kFrameStatusComplete);
  info.emplace(std::string(kStreamFrameInfoDirtyRects), std::move(rects));
  return info;
}

std::optional<std::vector<sys::Rect>> dirtyRects(const media::SampleBuffer& sample) {
  auto found = sample.attachments().find(kStreamFrameInfoDirtyRects);
  if (found == sample.attachments().end()) return std::nullopt;
  const rt::Array* rects = found->second.get<rt::Array>();
  if (!rects) return std::nullopt;
  auto number = [](const rt::Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end()) return 0.0;
    if (const double* v = it->second.get<double>()) return *v;
    if (const std::int64_t* v = it->second.get<std::int64_t>()) return static_cast<double>(*v);
    return 0.0;
  };
  std::vector<sys::Rect> out;
  for (const rt::Value& value : *rects)
    if (const rt::Dictionary* d = value.get<rt::Dictionary>())
      out.push_back({number(*d, "X"), number(*d, "Y"), number(*d, "Width"), number(*d, "Height")});
  return out;
}

}  // namespace scm::sc
