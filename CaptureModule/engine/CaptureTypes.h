#pragma once
// Small value types of the capture engine.

#include <string>
#include <string_view>

namespace scm::engine {

#if !SCM_BASIC_BUILD
// What the next start captures. Written in log lines by case name.
enum class CaptureMode { audioOnly = 0, audioAndVideo = 1, videoOnly = 2 };
std::string_view caseName(CaptureMode mode);
#endif

// A source as the chooser dialog returns it, in the terms source resolution accepts.
struct CaptureSource {
  std::string type;
  std::string id;
  bool operator==(const CaptureSource&) const = default;
};

// A reference cell that carries a value out of a task.
template <typename T>
class Box {
 public:
  explicit Box(T value) : value(std::move(value)) {}
  T value;
};

}  // namespace scm::engine
