#include "desktop/app/managed_states.h"

#include <fmt/format.h>

namespace hesk::app {
namespace {

template <class T>
support::Result<void> manage(support::ManagedState& states, std::shared_ptr<T> state) {
  if (!states.manage(std::move(state))) {
    return std::unexpected(fmt::format("state {} is registered twice", support::readable_type_name(typeid(T))));
  }
  return {};
}

}  // namespace

StartupHandles make_startup_handles() { return StartupHandles{std::make_shared<backend_client::BackendState>()}; }

support::Result<void> register_managed_states(support::ManagedState& states, const StartupHandles& handles) {
  // The order is the program's: rows not built yet keep their place as comments, and each
  // lands here where its comment stands.
  //  1. SharedApp: the dictation state (idle), the same handle the set-up step holds.
  TRY(manage(states, handles.backend));                                         //  2. BackendState
  TRY(manage(states, std::make_shared<backend_client::BackendHandleState>()));  //  3. BackendHandleState
  //  4. EditWatcherState: no running watcher.
  //  5. EditTargetState: no target process.
  //  6. ScreenContextState: no captured text.
  //  7. RecordingRouteState: no route.
  //  8. PendingProblemState: no pending problem.
  //  9. kelo::KeloState: no credentials, no active thread.
  // 10. PerformanceState: a fresh process-statistics sampler.
  // 11. TrayCache: "hinglish", "caps_lock", empty optional text.
  // 12. LatestResult: no stored result.
  // 13. LastActionState: no last action.
  // 14. LastFailedVoiceActionState: no failed run.
  // 15. HotPathCache: every cached value unset.
  // 16. StatusBarHideGen: counter 0.
  // 17. RecordingSessionState: no session id, generation 0.
  // 18. StatusBarPersistentHold: false.
  // 19. StatusBarPlacementActive: false.
  // 20. StatusBarInteractive: false.
  // 21. MeetingModeState: both flags false, counter 0, echo-gate status "not_started".
  // 22. meeting_engine::MeetingEngineState: idle capture, status, live transcript, merge, no jobs.
  // 23. speaker_suppression::SpeakerSuppressionGuard: no active suppression.
  // 24. LongDictationState: four flags, all false.
  return {};
}

}  // namespace hesk::app
