/*
 * Turns scripted user actions into observer callbacks. Each action checks that the picker is
 * active, copies the list of weak observers and posts one job to the worker pool, which calls
 * those still alive in turn. The callbacks run from the copy with the picker's mutex free, so they
 * can call back into the picker.
 */
#include "CaptureModule/platform/sim/SimPicker.h"

#include "CaptureModule/platform/sim/Scheduling.h"

namespace scm::sim {

void SimPicker::addObserver(std::weak_ptr<sc::ContentSharingPickerObserver> observer) {
  observers_.add(std::move(observer));
}

void SimPicker::removeObserver(const sc::ContentSharingPickerObserver* observer) {
  observers_.remove(observer);
}

void SimPicker::setActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}

bool SimPicker::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t SimPicker::observerCount() const { return observers_.liveCount(); }

bool SimPicker::snapshot(Observers& out) const {
  // When inactive, `out` is left untouched. An empty list still gives true, so an action's result
  // means the picker was active, not that anyone was told.
  if (!isActive()) return false;
  out = observers_.snapshot();
  return true;
}

// The picker's callbacks name the picker itself, so each pending call keeps it alive.

bool SimPicker::pick(sc::ContentFilterRef filter) {
  Observers observers;
  if (!snapshot(observers)) return false;
  // A zero delay still posts to the pool. Deactivating the picker or removing an observer after
  // the snapshot does not withdraw the callback.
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
  // This callback takes no picker argument, so the job does not hold the picker.
  runAfter(std::chrono::nanoseconds::zero(), [observers = std::move(observers), error] {
    for (auto& o : observers)
      if (auto live = o.lock()) live->contentSharingPickerStartDidFail(error);
  });
  return true;
}

}  // namespace scm::sim
