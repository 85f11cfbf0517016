#pragma once
// The observer list that every content-sharing picker keeps: observers are held weakly, each
// is registered at most once, released ones are dropped. Thread-safe. Pickers call a snapshot,
// never the list itself, so an observer may add or remove itself from inside its callback.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/capture/ContentSharingPicker.h"

namespace scm::sc {

class PickerObservers {
 public:
  using Snapshot = std::vector<std::weak_ptr<ContentSharingPickerObserver>>;

  void add(std::weak_ptr<ContentSharingPickerObserver> observer) {
    auto live = observer.lock();
    if (!live) return;
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [](auto& o) { return o.expired(); });
    for (auto& o : observers_)
      if (o.lock() == live) return;
    observers_.push_back(std::move(observer));
  }

  void remove(const ContentSharingPickerObserver* observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [observer](auto& o) {
      auto live = o.lock();
      return !live || live.get() == observer;
    });
  }

  // The registrations now; each is locked when it is called, so one released in between is
  // skipped.
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return observers_;
  }

  std::size_t liveCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(observers_.begin(), observers_.end(), [](auto& o) { return !o.expired(); }));
  }

 private:
  mutable std::mutex mutex_;
  Snapshot observers_;
};

}  // namespace scm::sc
