/*
 * Logs the warning behind lock_or_recover outside the template, and replaces the shared last error
 * under that same recovering lock, held for the assignment.
 */
#include "desktop/meeting/engine/meeting_engine_state.h"

#include <utility>

#include "desktop/meeting/engine/log_targets.h"
#include "support/log/log.h"

namespace hesk::meeting {
void detail::log_recovered_poisoned_mutex() {
  support::log::warn(kMeetingEngineLog, std::string(kRecoveredPoisonedMutex));
}

void set_meeting_last_error(MeetingEngineState& state, std::optional<std::string> error) {
  *lock_or_recover(state.last_error) = std::move(error);
}

}  // namespace hesk::meeting
