/*
 * Turns the server's DAMAGE notices for one drawable into a flag that the event thread raises and
 * the production thread takes. The server reports only the step from empty to non-empty damage, so
 * after a notice it stays quiet until takeChanges() or moveInto() subtracts what has gathered.
 */
#include "CaptureModule/platform/x11/DamageTracker.h"

namespace scm::x11 {

DamageTracker::DamageTracker(std::shared_ptr<XConnection> connection, xcb_drawable_t drawable,
                             ChangeHandler onChange)
    : connection_(std::move(connection)), changed_(std::make_shared<std::atomic<bool>>(true)) {
  if (!connection_->hasDamage()) return;
  xcb_connection_t* c = connection_->xcb();
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  const std::uint8_t notify = connection_->damageFirstEvent() + XCB_DAMAGE_NOTIFY;
  // Subscribed before the damage object is created, so that its first notice finds a listener.
  subscription_ =
      connection_->subscribe([changed = changed_, damage, notify,
                              onChange = std::move(onChange)](const xcb_generic_event_t* event) {
        if (!event) {
          changed->store(true);
          return;
        }
        if ((event->response_type & 0x7F) != notify) return;
        if (reinterpret_cast<const xcb_damage_notify_event_t*>(event)->damage != damage) return;
        if (!changed->exchange(true) && onChange) onChange();
      });
  rt::ErrorRef error;
  if (!connection_->check(
          xcb_damage_create_checked(c, damage, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY), &error,
          "DAMAGE create"))
    rt::raise(std::move(error));
  damage_ = damage;
}

DamageTracker::~DamageTracker() {
  subscription_.reset();
  if (damage_ != XCB_NONE && !connection_->lost()) {
    xcb_damage_destroy(connection_->xcb(), damage_);
    xcb_flush(connection_->xcb());
  }
}

bool DamageTracker::takeChanges(bool keepDamage) {
  if (damage_ == XCB_NONE) return true;
  // The flag falls before the subtraction: damage arriving in between costs at most one extra
  // read, while the other order could wipe out a fresh notice. After keepDamage, moveInto() has to
  // follow, or the damage stays non-empty and no further notice comes.
  if (!changed_->exchange(false)) return false;
  if (!keepDamage) xcb_damage_subtract(connection_->xcb(), damage_, XCB_NONE, XCB_NONE);
  return true;
}

bool DamageTracker::moveInto(std::uint32_t region) {
  if (damage_ == XCB_NONE) return false;
  xcb_damage_subtract(connection_->xcb(), damage_, XCB_NONE, region);
  return true;
}

}  // namespace scm::x11
