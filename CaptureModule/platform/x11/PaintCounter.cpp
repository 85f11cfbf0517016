#include "CaptureModule/platform/x11/PaintCounter.h"

#include <asio/post.hpp>
#include <mutex>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::x11 {

// What the event handler and the emptying on the worker pool share with the counter.
struct PaintCounter::Shared {
  std::shared_ptr<XConnection> connection;
  xcb_damage_damage_t damage = XCB_NONE;
  std::atomic<std::uint64_t> paints{0};
  std::atomic<bool> emptyingQueued{false};
  std::mutex mutex;    // the damage object's life against a late emptying
  bool alive = false;  // under mutex

  void empty() {
    // Cleared first: a report heard from now on queues an emptying of its own, so the damage
    // never stays full with no emptying on its way (which would silence it for good).
    emptyingQueued.store(false);
    std::lock_guard lock(mutex);
    if (!alive || connection->lost()) return;
    xcb_damage_subtract(connection->xcb(), damage, XCB_NONE, XCB_NONE);
    xcb_flush(connection->xcb());
  }
};

PaintCounter::PaintCounter(std::shared_ptr<XConnection> connection, xcb_drawable_t drawable,
                           ChangeHandler onPaint) {
  if (!connection->hasDamage()) return;
  xcb_connection_t* c = connection->xcb();
  auto shared = std::make_shared<Shared>();
  shared->connection = connection;
  shared->damage = xcb_generate_id(c);
  const std::uint8_t notify = connection->damageFirstEvent() + XCB_DAMAGE_NOTIFY;
  subscription_ = connection->subscribe(
      [shared, notify, onPaint = std::move(onPaint)](const xcb_generic_event_t* event) {
        if (!event || (event->response_type & 0x7F) != notify) return;
        if (reinterpret_cast<const xcb_damage_notify_event_t*>(event)->damage != shared->damage)
          return;
        if (onPaint) onPaint();
        shared->paints.fetch_add(1, std::memory_order_release);
        if (!shared->emptyingQueued.exchange(true))
          asio::post(tasks::pool(), [shared] { shared->empty(); });
      });
  // Alive before the object exists: its first report may come before the check's answer.
  {
    std::lock_guard lock(shared->mutex);
    shared->alive = true;
  }
  rt::ErrorRef error;
  if (!connection->check(xcb_damage_create_checked(c, shared->damage, drawable,
                                                   XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                         &error, "DAMAGE create (paints)")) {
    std::lock_guard lock(shared->mutex);
    shared->alive = false;
    rt::raise(std::move(error));
  }
  shared_ = std::move(shared);
}

PaintCounter::~PaintCounter() {
  subscription_.reset();
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->alive = false;
  XConnection& connection = *shared_->connection;
  if (!connection.lost()) {
    xcb_damage_destroy(connection.xcb(), shared_->damage);
    xcb_flush(connection.xcb());
  }
}

std::uint64_t PaintCounter::paints() const {
  return shared_ ? shared_->paints.load(std::memory_order_acquire) : 0;
}

}  // namespace scm::x11
