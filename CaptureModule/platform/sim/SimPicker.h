#pragma once
// The simulated system picker: one per desktop. Observers are held weakly and registered at
// most once each. The scripted user acts through pick/cancel/failStart, which reach every
// live observer on a worker-pool thread, and only while the picker is active. Thread-safe;
// observers may add or remove themselves from inside their callbacks.

#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/capture/PickerObservers.h"

namespace scm::sim {

class SimPicker final : public sc::ContentSharingPicker {
 public:
  void addObserver(std::weak_ptr<sc::ContentSharingPickerObserver> observer) override;
  void removeObserver(const sc::ContentSharingPickerObserver* observer) override;
  void setActive(bool active) override;
  bool isActive() const override;

  bool pick(sc::ContentFilterRef filter);
  bool cancel();
  bool failStart(rt::ErrorRef error);
  std::size_t observerCount() const;

 private:
  using Observers = sc::PickerObservers::Snapshot;
  // The live observers when the picker is active; nothing (and false) otherwise.
  bool snapshot(Observers& out) const;
  std::shared_ptr<SimPicker> self() {
    return std::static_pointer_cast<SimPicker>(shared_from_this());
  }

  sc::PickerObservers observers_;
  mutable std::mutex mutex_;
  bool active_ = false;  // under mutex_
};

}  // namespace scm::sim
