#include "desktop/app/managed_states.h"

#include <fmt/format.h>

#include "desktop/app/dictation_wiring.h"
#include "desktop/app/speaker_suppression.h"
#include "desktop/assistant/kelo_state.h"
#include "desktop/assistant/problem_solve.h"
#include "desktop/commands/system/diagnostics_commands.h"
#include "desktop/dictation/assistant_link.h"
#include "desktop/dictation/dictation_pipeline.h"
#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/program_seams.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/shell/state/enterprise_token.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/tray/tray_menu.h"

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

StartupHandles make_startup_handles() {
  return StartupHandles{std::make_shared<shell::SharedApp>(), std::make_shared<backend_client::BackendState>()};
}

support::Result<void> register_managed_states(support::ManagedState& states, const StartupHandles& handles,
                                              std::shared_ptr<dictation::DictationServices> dictation) {
  // The order is the program's.
  TRY(manage(states, handles.shared_app));  //  1. SharedApp, the same handle the set-up step holds
  TRY(manage(states, handles.backend));     //  2. BackendState
  TRY(manage(states, std::make_shared<backend_client::BackendHandleState>()));  //  3. BackendHandleState
  TRY(manage(states, std::make_shared<shell::EditWatcherState>()));             //  4. no running watcher
  TRY(manage(states, std::make_shared<dictation::EditTargetState>()));          //  5. no target process
  TRY(manage(states, std::make_shared<dictation::ScreenContextState>()));       //  6. no captured text
  TRY(manage(states, std::make_shared<shell::RecordingRouteState>()));          //  7. no route
  TRY(manage(states, std::make_shared<assistant::PendingProblemState>()));      //  8. no pending problem
  auto kelo = std::make_shared<assistant::KeloState>();
  TRY(manage(states, kelo));  //  9. KeloState: no credentials, no active thread, generation 0
  TRY(manage(states, commands::system_performance_state()));                   // 10. the sampler over /proc and /sys
  TRY(manage(states, std::make_shared<shell::TrayCache>()));                   // 11. "hinglish", "caps_lock", no text
  TRY(manage(states, std::make_shared<shell::LatestResult>()));                // 12. no stored result
  TRY(manage(states, std::make_shared<shell::LastActionState>()));             // 13. no last action
  TRY(manage(states, std::make_shared<shell::LastFailedVoiceActionState>()));  // 14. no failed run
  TRY(manage(states, std::make_shared<shell::HotPathCache>()));                // 15. every value unset
  TRY(manage(states, std::make_shared<shell::StatusBarHideGen>()));            // 16. counter 0
  TRY(manage(states, std::make_shared<shell::RecordingSessionState>()));       // 17. no session, generation 0
  TRY(manage(states, std::make_shared<shell::StatusBarPersistentHold>()));     // 18. false
  TRY(manage(states, std::make_shared<shell::StatusBarPlacementActive>()));    // 19. false
  TRY(manage(states, std::make_shared<shell::StatusBarInteractive>()));        // 20. false
  TRY(manage(states, std::make_shared<shell::MeetingModeState>()));            // 21. flags false, 0, "not_started"
  TRY(manage(states, std::make_shared<meeting::MeetingEngineState>()));        // 22. idle capture, sub-states, no jobs
  TRY(manage(states, std::make_shared<speaker_suppression::SpeakerSuppressionGuard>()));  // 23. no active suppression
  auto long_dictation = std::make_shared<shell::LongDictationState>();
  TRY(manage(states, long_dictation));  // 24. four flags, all false
  // The pipeline, the paste target and the field text; the pipeline shares the record key's lock.
  if (!dictation) dictation = std::make_shared<dictation::DictationServices>();
  if (!dictation->long_dictation)
    dictation->long_dictation = std::make_shared<dictation::ShellLongDictation>(*long_dictation);
  wire_assistant_thread(*dictation, kelo);
  TRY(dictation::register_program_dictation(states, std::move(dictation)));
  // What the assistant and the developer problem mode reach of the pipeline.
  if (!dictation::register_assistant_link(states)) {
    return std::unexpected(std::string("state DictationLink is registered twice"));
  }
  // Beyond the list: whether an enterprise sign-in waits for the token of a callback link.
  TRY(manage(states, std::make_shared<shell::EnterpriseSignInGate>()));
  return {};
}

}  // namespace hesk::app
