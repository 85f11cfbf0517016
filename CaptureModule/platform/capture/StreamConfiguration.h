#pragma once
// Stream configuration (SCStreamConfiguration). A new configuration holds the platform
// defaults; every field remembers whether it was set, so a caller can tell the fields it
// changed from the defaults.

#include <cstdint>
#include <optional>

#include "CaptureModule/platform/media/Time.h"
#include "CaptureModule/platform/runtime/Object.h"

namespace scm::sc {

template <typename T>
class ConfigField {
 public:
  explicit constexpr ConfigField(T defaultValue) : default_(defaultValue) {}
  ConfigField& operator=(T value) {
    value_ = value;
    return *this;
  }
  T get() const { return value_.value_or(default_); }
  operator T() const { return get(); }
  bool isSet() const { return value_.has_value(); }

 private:
  T default_;
  std::optional<T> value_;
};

class StreamConfiguration : public rt::Object {
 public:
  std::string_view className() const override { return "SCStreamConfiguration"; }

  ConfigField<std::int64_t> width{1920};
  ConfigField<std::int64_t> height{1080};
  ConfigField<media::Time> minimumFrameInterval{media::kTimeZero};  // zero: as fast as possible
  ConfigField<std::uint32_t> pixelFormat{0x42475241};               // 'BGRA'
  ConfigField<bool> showsCursor{true};
  ConfigField<std::int64_t> queueDepth{8};
  ConfigField<bool> capturesAudio{false};
  ConfigField<bool> excludesCurrentProcessAudio{false};
  ConfigField<std::int64_t> sampleRate{48000};
  ConfigField<std::int64_t> channelCount{2};
};
using StreamConfigurationRef = std::shared_ptr<const StreamConfiguration>;

}  // namespace scm::sc
