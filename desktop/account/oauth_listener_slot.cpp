/*
 * Keeps the current listener's entry and the last number given out behind one mutex. Installing,
 * stopping and releasing all take that lock and retire an entry through the same helper, which
 * signals, closes the gate and empties the slot.
 */
#include "desktop/account/oauth_listener_slot.h"

#include "desktop/account/oauth_listener_log.h"

namespace hesk::account {

support::MutexGuard<OAuthListenerSlot::Held> OAuthListenerSlot::lock() {
  return held_.lock_recover("[enterprise-oauth] recovered poisoned listener lock", kOAuthLogTarget);
}

void OAuthListenerSlot::end(std::optional<Entry>& entry) {
  if (!entry) return;
  entry->stop.send();
  if (entry->gate) entry->gate->close();
  entry.reset();
}

std::uint64_t OAuthListenerSlot::install(detail::StopSender stop, std::shared_ptr<shell::EnterpriseSignInGate> gate) {
  auto held = lock();
  // Before the new gate opens: both entries may share one gate, and closing it afterwards would
  // shut out the new listener.
  end(held->entry);
  if (gate) gate->open();
  const std::uint64_t number = ++held->last_number;
  held->entry = Entry{number, std::move(stop), std::move(gate)};
  return number;
}

void OAuthListenerSlot::stop_any() {
  auto held = lock();
  end(held->entry);
}

bool OAuthListenerSlot::release(std::uint64_t number) {
  auto held = lock();
  // After 2 has replaced 1, release(1) stops here.
  if (!held->entry || held->entry->number != number) return false;
  end(held->entry);
  return true;
}

bool OAuthListenerSlot::occupied() { return lock()->entry.has_value(); }

OAuthListenerSlot& oauth_listener_slot() {
  // Never destroyed: a listener task may still release its entry while the process ends.
  static auto* slot = new OAuthListenerSlot();
  return *slot;
}

void stop_oauth_callback_listener() { oauth_listener_slot().stop_any(); }

}  // namespace hesk::account
