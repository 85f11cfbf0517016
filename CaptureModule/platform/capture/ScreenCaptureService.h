#pragma once
// The screen-capture service (ScreenCaptureKit): shareable content, streams, the picker.

#include <functional>
#include <memory>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/capture/ContentSharingPicker.h"
#include "CaptureModule/platform/capture/ShareableContent.h"
#include "CaptureModule/platform/capture/Stream.h"
#include "CaptureModule/platform/capture/StreamConfiguration.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::sc {

using ShareableContentCompletion = std::function<void(ShareableContentRef, rt::ErrorRef)>;

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:
  // The completion is called once, on a thread of the service's choosing, with a snapshot or
  // an error.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ShareableContentCompletion completion) = 0;
  // getShareableContentWithCompletionHandler: (all content).
  virtual void getShareableContent(ShareableContentCompletion completion) = 0;
  // initWithFilter:configuration:delegate: a stream that is not yet started.
  virtual StreamRef makeStream(ContentFilterRef filter, StreamConfigurationRef configuration,
                               std::shared_ptr<StreamDelegate> delegate) = 0;
  // The one shared system picker.
  virtual std::shared_ptr<ContentSharingPicker> sharedPicker() = 0;
};

}  // namespace scm::sc
