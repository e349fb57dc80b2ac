#include "desktop/meeting/engine/meeting_engine_state.h"

#include <chrono>
#include <utility>

#include "support/log/log.h"

namespace hesk::meeting {
namespace {

constexpr std::string_view kEngineStateLogTarget = "hesk_desktop::meeting_engine";

}  // namespace

void detail::log_recovered_poisoned_mutex() {
  support::log::warn(kEngineStateLogTarget, std::string(kRecoveredPoisonedMutex));
}

void set_meeting_last_error(MeetingEngineState& state, std::optional<std::string> error) {
  *lock_or_recover(state.last_error) = std::move(error);
}

std::uint64_t now_unix_ms(const support::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace hesk::meeting
