#pragma once
// ScreenCaptureManager, the host-facing object, registered with the object runtime as
// CCaptureManager. It holds no capture state: its one field is the engine it creates in init
// and keeps for life. Methods may be called from any thread, also concurrently; completions
// are always called later, on the main queue, exactly once (unless a method says otherwise).
// Requests are not ordered among themselves: a host that needs an order waits for one
// completion before issuing the next request.
//
// An empty block is never called: an empty completion is skipped and an empty data-callback
// registration leaves that callback unset.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/CaptureExtensions.h"
#include "CaptureModule/platform/capture/ContentSharingPicker.h"
#include "CaptureModule/platform/runtime/Object.h"
#include "CaptureModule/platform/runtime/Value.h"

namespace scm::manager {

inline constexpr std::string_view kManagerClassName = "CCaptureManager";

class ScreenCaptureManager final : public rt::Object, public sc::ContentSharingPickerObserver {
 public:
  using Completion = std::function<void(rt::ErrorRef)>;
  using SourcesCompletion = std::function<void(rt::ErrorRef, std::optional<rt::Array>)>;
  using PickerCompletion = std::function<void(rt::ErrorRef, std::optional<rt::Dictionary>)>;
  using ReportCompletion = std::function<void(std::string)>;
  using ValidationCompletion = std::function<void(bool, std::string)>;
  using SampleBlock = std::function<void(const media::SampleBufferRef&)>;
  using DictionaryBlock = std::function<void(rt::Dictionary)>;

  // init: creates the engine on the current platform services, then the object.
  static std::shared_ptr<ScreenCaptureManager> create();
  static std::shared_ptr<ScreenCaptureManager> create(std::shared_ptr<platform::Services> services);

  std::string_view className() const override { return kManagerClassName; }
  const std::shared_ptr<engine::CaptureActor>& captureActor() const { return captureActor_; }

  // State queries: block the caller until the engine answers (read directly from inside the
  // engine's own execution).
  bool isCapturing() const;
  std::optional<std::string> errorMessage() const;

  void setCaptureSource(const rt::Dictionary& source, Completion completion);
  void startCapture(Completion completion);
  void stopCapture(Completion completion);
#if !SCM_BASIC_BUILD
  void startAudioOnlyCapture(Completion completion);
  void startAudioVideoCapture(Completion completion);
#endif
  void testMethod();
  void setVideoBufferCallback(SampleBlock callback);
  void setAudioBufferCallback(SampleBlock callback);
  void setWebRTCVideoCallback(DictionaryBlock callback);
  void setWebRTCAudioCallback(SampleBlock callback);
#if !SCM_BASIC_BUILD
  void getAvailableSources(SourcesCompletion completion);
#endif
  void selectSourceWithPicker(PickerCompletion completion);
  // SCContentSharingPickerObserver.
  void contentSharingPickerDidUpdate(sc::ContentSharingPicker& picker,
                                     const sc::ContentFilterRef& filter,
                                     const sc::StreamRef& stream) override;
  void contentSharingPickerDidCancel(sc::ContentSharingPicker& picker,
                                     const sc::StreamRef& stream) override;
  void contentSharingPickerStartDidFail(const rt::ErrorRef& error) override;
#if !SCM_BASIC_BUILD
  void debugDisplayInfo(ReportCompletion completion);
  void validateSourceId(const std::string& sourceId, ValidationCompletion completion);
  void setCaptureQuality(std::int32_t width, std::int32_t height, std::int32_t fps);
  void testSetQuality(std::int32_t width, std::int32_t height, std::int32_t fps);
#endif

  // --- Extensions: C++ only, never selectors of the runtime class (CaptureExtensions.h) ---
  // Takes the settings for the running capture and every later one; blocks the caller like
  // the state queries. Null when taken; else an error naming the value refused, and nothing
  // changes.
  rt::ErrorRef setCaptureExtensions(const engine::CaptureExtensions& extensions);
  engine::CaptureExtensions captureExtensions() const;
  // The current capture's figures (the last capture's, once it stopped); blocks like the
  // state queries.
  engine::CaptureStatistics captureStatistics() const;
  // Receives every notice of the module's healing on the main queue; an empty callback
  // removes the one set.
  void setCaptureNoticeCallback(engine::CaptureNoticeCallback callback);

 private:
  struct Token {};

 public:
  ScreenCaptureManager(Token, std::shared_ptr<engine::CaptureActor> actor);

 private:
  const std::shared_ptr<engine::CaptureActor> captureActor_;
};

using ScreenCaptureManagerRef = std::shared_ptr<ScreenCaptureManager>;

// Registers CCaptureManager with the object runtime. Runs when the module is loaded; calling
// it again changes nothing.
void registerCaptureManagerClass();

}  // namespace scm::manager
