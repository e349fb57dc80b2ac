/*
 * Reads and empties the recording route under one lock, so two callers cannot take the same route.
 */
#include "desktop/shell/state/dictation_states.h"

#include <utility>

namespace hesk::shell {

RecordingRoute take_recording_route(RecordingRouteState& state) {
  auto route = state.route.lock_recover("[record] recording route lock poisoned; recovering");
  return std::exchange(*route, RecordingRoute::none);
}

}  // namespace hesk::shell
