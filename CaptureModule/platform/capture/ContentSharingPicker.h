#pragma once
// The system's content-sharing picker (SCContentSharingPicker): one shared picker that, while
// active, lets the user pick content and tells its observers.

#include <memory>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/capture/Stream.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::sc {

class ContentSharingPicker;

// SCContentSharingPickerObserver. Calls arrive on a thread of the picker's choosing.
class ContentSharingPickerObserver {
 public:
  virtual ~ContentSharingPickerObserver() = default;
  virtual void contentSharingPickerDidUpdate(ContentSharingPicker& picker,
                                             const ContentFilterRef& filter,
                                             const StreamRef& stream) = 0;
  virtual void contentSharingPickerDidCancel(ContentSharingPicker& picker,
                                             const StreamRef& stream) = 0;
  virtual void contentSharingPickerStartDidFail(const rt::ErrorRef& error) = 0;
};

class ContentSharingPicker : public rt::Object {
 public:
  std::string_view className() const override { return "SCContentSharingPicker"; }
  // Observers are held weakly; adding one twice keeps one registration. Thread-safe.
  virtual void addObserver(std::weak_ptr<ContentSharingPickerObserver> observer) = 0;
  virtual void removeObserver(const ContentSharingPickerObserver* observer) = 0;
  virtual void setActive(bool active) = 0;
  virtual bool isActive() const = 0;
};

}  // namespace scm::sc
