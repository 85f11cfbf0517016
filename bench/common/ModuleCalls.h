#pragma once
// Calls of the module's manager as a benchmark makes them: a completion turned into a
// bounded wait, the first display of its listing, and where a painted window's mark is in a
// delivered frame. Any thread but the manager's own.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "programs/harness/Pattern.h"

namespace scm::bench {

template <typename T>
std::optional<T> awaitFor(std::future<T>& future,
                          std::chrono::seconds bound = std::chrono::seconds(30)) {
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline std::string describe(const rt::ErrorRef& error) { return error ? error->description() : ""; }

// Runs `call` with a completion handler and waits for its error (null: success); nothing
// when it did not complete in time.
template <typename Call>
std::optional<rt::ErrorRef> completion(Call call,
                                       std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<rt::ErrorRef>>();
  auto future = promise->get_future();
  call([promise](rt::ErrorRef error) { promise->set_value(std::move(error)); });
  return awaitFor(future, bound);
}

// The manager's first display source, or nothing.
inline std::optional<rt::Dictionary> firstDisplay(manager::ScreenCaptureManager& m) {
  auto listed = std::make_shared<std::promise<std::optional<rt::Array>>>();
  auto future = listed->get_future();
  m.getAvailableSources([listed](rt::ErrorRef, std::optional<rt::Array> sources) {
    listed->set_value(std::move(sources));
  });
  auto sources = awaitFor(future);
  if (!sources || !*sources) return std::nullopt;
  for (const rt::Value& v : **sources)
    if (const rt::Dictionary* entry = v.dictionary())
      if (const std::string* type = entry->at("type").string(); type && *type == "display")
        return *entry;
  return std::nullopt;
}

// The mark of the window painted at (x, y) of a delivered frame, if it is intact there.
inline std::optional<harness::PaintMark> markAt(const media::SampleBuffer& sample, int x, int y) {
  const media::PixelBufferRef& pixels = sample.imageBuffer();
  const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
  if (!pixels || !pixels->baseAddress() || ux >= pixels->width() || uy >= pixels->height())
    return std::nullopt;
  return harness::pattern::decodeMark(pixels->baseAddress() + uy * pixels->bytesPerRow() + ux * 4,
                                      pixels->bytesPerRow(), static_cast<int>(pixels->width() - ux),
                                      static_cast<int>(pixels->height() - uy));
}

}  // namespace scm::bench
