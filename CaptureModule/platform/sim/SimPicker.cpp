#include "CaptureModule/platform/sim/SimPicker.h"

#include <algorithm>

#include "CaptureModule/platform/sim/Scheduling.h"

namespace scm::sim {

void SimPicker::addObserver(std::weak_ptr<sc::ContentSharingPickerObserver> observer) {
  auto live = observer.lock();
  if (!live) return;
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [](auto& o) { return o.expired(); });
  for (auto& o : observers_)
    if (o.lock() == live) return;
  observers_.push_back(std::move(observer));
}

void SimPicker::removeObserver(const sc::ContentSharingPickerObserver* observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [observer](auto& o) {
    auto live = o.lock();
    return !live || live.get() == observer;
  });
}

void SimPicker::setActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}

bool SimPicker::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t SimPicker::observerCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(observers_.begin(), observers_.end(), [](auto& o) { return !o.expired(); }));
}

bool SimPicker::snapshot(Observers& out) const {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  out = observers_;
  return true;
}

// The picker's callbacks name the picker itself, so each pending call keeps it alive.

bool SimPicker::pick(sc::ContentFilterRef filter) {
  Observers observers;
  if (!snapshot(observers)) return false;
  runAfter(std::chrono::nanoseconds::zero(),
           [picker = self(), observers = std::move(observers), filter] {
             for (auto& o : observers)
               if (auto live = o.lock())
                 live->contentSharingPickerDidUpdate(*picker, filter, nullptr);
           });
  return true;
}

bool SimPicker::cancel() {
  Observers observers;
  if (!snapshot(observers)) return false;
  runAfter(std::chrono::nanoseconds::zero(), [picker = self(), observers = std::move(observers)] {
    for (auto& o : observers)
      if (auto live = o.lock()) live->contentSharingPickerDidCancel(*picker, nullptr);
  });
  return true;
}

bool SimPicker::failStart(rt::ErrorRef error) {
  Observers observers;
  if (!snapshot(observers)) return false;
  runAfter(std::chrono::nanoseconds::zero(), [observers = std::move(observers), error] {
    for (auto& o : observers)
      if (auto live = o.lock()) live->contentSharingPickerStartDidFail(error);
  });
  return true;
}

}  // namespace scm::sim
