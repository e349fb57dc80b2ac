#pragma once
// The one place that says which sign-in listener runs: at most one at a time, process-wide. An
// entry holds the listener's stop handle and a number given to it when it was put in, so that a
// listener which ends late can tell its own entry from a newer listener's and leave that alone.
//
// The entry also holds the sign-in gate of the program it serves: the gate is open while the
// entry is in the slot (a token may then come back, through the listener or a sign-in link) and
// closed when the entry goes, so a token that nobody waits for any longer is dropped. Both
// happen under the slot's lock, so an ending listener cannot close the gate of a newer one.

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/account/detail/oauth_listener_socket.h"
#include "desktop/shell/state/enterprise_token.h"
#include "support/sync/mutex.h"

namespace hesk::account {

class OAuthListenerSlot {
 public:
  // Puts the listener in, stopping (and closing the gate of) any entry still there; opens
  // `gate` (may be null). Returns the listener's number.
  std::uint64_t install(detail::StopSender stop, std::shared_ptr<shell::EnterpriseSignInGate> gate);

  // Takes out whatever entry is there and signals it; nothing when the slot is empty.
  void stop_any();

  // Takes out and signals the entry only when it is listener `number`'s; true when it was.
  bool release(std::uint64_t number);

  bool occupied();

 private:
  struct Entry {
    std::uint64_t number = 0;
    detail::StopSender stop;
    std::shared_ptr<shell::EnterpriseSignInGate> gate;
  };
  struct Held {
    std::optional<Entry> entry;
    std::uint64_t last_number = 0;
  };

  support::MutexGuard<Held> lock();
  // Signals the entry's listener and closes its gate; the caller holds the lock.
  static void end(std::optional<Entry>& entry);

  support::Mutex<Held> held_;
};

// The process's slot, made on first use and never destroyed.
OAuthListenerSlot& oauth_listener_slot();

// Signals the running listener, if any, and empties the slot. Never fails.
void stop_oauth_callback_listener();

}  // namespace hesk::account
