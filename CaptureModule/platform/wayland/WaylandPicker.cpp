/*
 * Presents the portal's dialog as the system picker. Activating it spawns one detached show()
 * task, which opens a short-lived portal session, turns the grant into a content filter and tells
 * the observers of an update, a cancel or a failure. The flags, the attempt counter and the
 * current portal are shared between setActive() and that task under one mutex. Deactivating closes
 * the portal and advances the counter, by which the running task sees that its result is no longer
 * wanted.
 */
#include "CaptureModule/platform/wayland/WaylandPicker.h"

#include "CaptureModule/platform/capture/PickerObservers.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/wayland/ScreenCastPortal.h"

namespace scm::wayland {

namespace {

class WaylandPicker final : public sc::ContentSharingPicker {
 public:
  explicit WaylandPicker(std::shared_ptr<const DesktopContext> desktop)
      : desktop_(std::move(desktop)), strand_(tasks::makeStrand()) {}

  void addObserver(std::weak_ptr<sc::ContentSharingPickerObserver> observer) override {
    observers_.add(std::move(observer));
  }
  void removeObserver(const sc::ContentSharingPickerObserver* observer) override {
    observers_.remove(observer);
  }
  bool isActive() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }

  // State changes under the lock, while closing and spawning follow outside it. Activating while a
  // show() is still running starts no second dialog.
  void setActive(bool active) override {
    std::shared_ptr<ScreenCastPortal> givenUp;
    {
      std::lock_guard lock(mutex_);
      active_ = active;
      if (!active) {
        givenUp = std::move(portal_);
        // show() compares this with the value it read at its start, so a result from before the
        // deactivation is dropped.
        ++attempt_;
      }
      if (active) {
        if (showing_) return;
        showing_ = true;
      }
    }
    if (givenUp) givenUp->close();
    if (!active) return;
    // The task holds a strong reference, because nobody waits for it and the picker could
    // otherwise be destroyed during the dialog.
    tasks::spawnDetached(strand_,
                         [self = std::static_pointer_cast<WaylandPicker>(shared_from_this())]()
                             -> tasks::Task<void> { co_await self->show(); });
  }

 private:
  tasks::Task<void> show() {
    std::uint64_t attempt = 0;
    {
      std::lock_guard lock(mutex_);
      attempt = attempt_;
    }
    // A portal without a bus, so that the close() after the try block has an object even when
    // requireBus() throws. Closing it touches no bus: it has no session and no request.
    auto portal = ScreenCastPortal::make(nullptr);
    sc::ContentFilterRef filter;
    rt::ErrorRef error;
    try {
      portal = ScreenCastPortal::make(desktop_->requireBus());
      {
        std::lock_guard lock(mutex_);
        portal_ = portal;
      }
      // The defaults matter here: no restore token and a startBound of zero, so the dialog waits
      // as long as the user needs.
      ScreenCastSelection selection;
      selection.types = kSourceMonitor | kSourceWindow;
      ScreenCastGrant grant = co_await portal->open(selection, [](rt::ErrorRef) {});
      portal->close();  // the dialog has answered: the stream starts a session of its own
      filter = filterFor(grant);
    } catch (...) {
      error = rt::errorFrom(std::current_exception());
    }
    // Needed when open() or filterFor() threw; after a success it returns at once.
    portal->close();
    bool stillWanted = false;
    {
      std::lock_guard lock(mutex_);
      showing_ = false;
      // Both tests count: active_ says the picker is wanted now, and the attempt says it was not
      // switched off in between.
      stillWanted = active_ && attempt_ == attempt;
      if (portal_ == portal) portal_ = nullptr;
    }
    if (!stillWanted) co_return;  // given up by setActive(false)
    // Works on a copy, so the loop does not depend on the live observer list. Observers are held
    // weakly, and those already gone are skipped.
    for (auto& o : observers_.snapshot()) {
      auto live = o.lock();
      if (!live) continue;
      if (filter)
        live->contentSharingPickerDidUpdate(*this, filter, nullptr);
      else if (error->domain() == kErrorDomain && error->code() == kErrorCancelled)
        live->contentSharingPickerDidCancel(*this, nullptr);
      else
        live->contentSharingPickerStartDidFail(error);
    }
  }

  // Turns a grant into a filter and keeps its restore token, if there is one, under the id of what
  // was picked. An exception from here reaches the observers as a failed start.
  sc::ContentFilterRef filterFor(const ScreenCastGrant& grant) {
    // Other source types, including 0 when the portal named none, are treated as monitors and
    // matched by geometry. A window's id is derived from its token, or from the node when there is
    // none: node 42 gives the text "window 42". Without a token nothing is stored, so that window
    // is not listed later.
    if (grant.sourceType == kSourceWindow) {
      // The portal names no window: the pick is known by its token, which is what starts it.
      std::uint32_t id =
          displayIDForOutput("window " + (grant.restoreToken.empty() ? std::to_string(grant.node)
                                                                     : grant.restoreToken));
      // A window stream's size is the monitor's (the window is its crop): the window's own
      // size is not known here.
      if (!grant.restoreToken.empty())
        desktop_->tokens->put({RestoreTokens::windowKey(id), grant.restoreToken, 0, 0, ""});
      auto window = std::make_shared<sc::Window>(id, sys::Rect{}, std::nullopt, nullptr);
      return sc::ContentFilter::desktopIndependentWindow(window);
    }
    // `picked` points into this vector, so it has to live until the display has been built.
    std::vector<OutputInfo> outputs = desktop_->outputs();
    const OutputInfo* picked = outputAt(outputs, grant.position, grant.width, grant.height);
    if (!picked)
      rt::raise(makeError(kErrorRequestFailed,
                          "The monitor picked in the portal's dialog is not among the outputs"));
    if (!grant.restoreToken.empty())
      desktop_->tokens->put({RestoreTokens::displayKey(picked->id), grant.restoreToken,
                             picked->width, picked->height, ""});
    auto display =
        std::make_shared<sc::Display>(picked->id, picked->width, picked->height,
                                      sys::Rect{double(picked->x), double(picked->y),
                                                double(picked->width), double(picked->height)});
    return sc::ContentFilter::displayExcludingWindows(display, {});
  }

  const std::shared_ptr<const DesktopContext> desktop_;
  tasks::Strand strand_;
  sc::PickerObservers observers_;
  mutable std::mutex mutex_;
  bool active_ = false;                       // under mutex_
  // True from activation until the task has finished its dialog, so it can outlast active_.
  bool showing_ = false;                      // under mutex_
  std::uint64_t attempt_ = 0;                 // under mutex_: a deactivation makes a new one
  std::shared_ptr<ScreenCastPortal> portal_;  // under mutex_: the dialog's session
};

}  // namespace

std::shared_ptr<sc::ContentSharingPicker> makePicker(
    std::shared_ptr<const DesktopContext> desktop) {
  return std::make_shared<WaylandPicker>(std::move(desktop));
}

}  // namespace scm::wayland
