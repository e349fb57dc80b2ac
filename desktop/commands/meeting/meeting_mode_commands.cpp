/*
 * Runs the dictation meeting mode by changing two flags and a counter in the shared mode state,
 * then bringing the speaker reference and the recording in line with them. `active` says the mode
 * is entered, `stopping` says it is muted while entered, and `generation` grows with each change.
 * The bodies look up what they need and make their refusable checks early, then swap flags, and
 * start or cancel recording according to the dictation phase and route. Entering and resuming
 * start the speaker reference before the recording; leaving and muting stop it before the cancel.
 */
#include "desktop/commands/meeting/meeting_mode_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/log_targets.h"
#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/capture/speaker_reference.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/meeting/meeting_chunk_ceiling.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shared_app.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

using support::json::Object;
using support::json::Value;

// The error text is appended straight after the prefix, hence the trailing space.
constexpr std::string_view kSpeakerFilterUnavailable = "[meeting_mode] speaker filter unavailable: ";
constexpr std::string_view kSpeakerFilterUnavailableOnResume =
    "[meeting_mode] speaker filter unavailable after resume: ";

// What the meeting-mode bodies work on. The speaker reference belongs to meeting mode, so it is
// looked up under meeting mode's parameter.
struct MeetingMode {
  std::shared_ptr<shell::MeetingModeState> state;
  std::shared_ptr<meeting::SpeakerReference> reference;
};

// Fails if either object is missing, so a body that gets past this call holds both for its whole
// run.
support::Result<MeetingMode> meeting_mode(const CommandContext& call) {
  TRY_ASSIGN(auto state, managed<shell::MeetingModeState>(call, "meetingMode"));
  TRY_ASSIGN(auto reference, managed<meeting::SpeakerReference>(call, "meetingMode"));
  return MeetingMode{std::move(state), std::move(reference)};
}

Value meeting_mode_status(const shell::MeetingModeState& state) {
  return shell::to_json(shell::meeting_stt_status(state));
}

// The dictation phase, read under the lock and let go at once.
support::Result<shell::AppPhase> meeting_mode_phase(shell::SharedApp& shared) {
  // The lock ends with this scope, so the phase is a snapshot: it can change before the caller
  // acts on it.
  TRY_ASSIGN(auto record, shared.record.lock_or_error("lock failed"));
  return record->phase;
}

// A missing or poisoned route counts as another route than the meeting's.
bool on_meeting_route(const shell::AppHandle& app) {
  auto routes = app.try_state<shell::RecordingRouteState>();
  if (!routes) return false;
  auto route = routes->route.lock();
  return !route.poisoned() && *route == shell::RecordingRoute::meeting;
}

// A speaker reference that cannot start fails nothing: it is logged, becomes the echo gate's
// status and is shown to the user for a while.
void start_speaker_reference_or_report(const shell::AppHandle& app, meeting::SpeakerReference& reference,
                                       std::string_view log_prefix) {
  support::Result<void> started = meeting::start_speaker_reference(reference);
  if (started) return;
  const std::string error = started.error();
  support::log::warn(kDesktopLog, std::string(log_prefix) + error);
  meeting::set_speaker_reference_status(reference, error);
  Object payload;
  payload.append_unchecked("audio_id", Value(nullptr));
  // In milliseconds, so the notice stays for 3.5 seconds. `message` is the fixed sentence, while
  // `raw_error` carries the actual reason.
  payload.append_unchecked("auto_hide_ms", Value(3500));
  payload.append_unchecked("message", Value("Speaker filter unavailable"));
  payload.append_unchecked("raw_error", Value(error));
  (void)app.shell().emit("voice-error", Value(std::move(payload)));
}

support::Result<Value> start_meeting_stt(const CommandContext& call, const meeting::MeetingAsrSources& asr) {
  TRY_ASSIGN(MeetingMode mode, meeting_mode(call));
  TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
  // Checked before any flag is swapped, so a missing speech engine refuses the entry and leaves
  // the mode as it was.
  if (std::optional<std::string> reason = meeting::meeting_asr_unavailable_reason(asr)) {
    return std::unexpected(std::move(*reason));
  }
  shell::MeetingModeState& state = *mode.state;
  // Entering also unmutes. The swap returns the old value, kept with `was_active` below so that a
  // failed phase read can restore both.
  const bool was_muted = state.stopping->exchange(false);
  state.generation->fetch_add(1);
  const bool was_active = state.active->exchange(true);
  support::log::info(kDesktopLog, "[meeting_mode] entered — auto-starting recording");
  start_speaker_reference_or_report(call.app, *mode.reference, kSpeakerFilterUnavailable);

  support::Result<shell::AppPhase> phase = meeting_mode_phase(*shared);
  if (!phase) {
    // Left entered, meeting mode would hold the record key with nothing recording: the mode goes
    // back to where it was, counted as one more change, and the speaker reference runs only if
    // the mode it returns to is live.
    state.active->exchange(was_active);
    state.stopping->exchange(was_muted);
    // The counter moves forward even when the flags go back: from 5, the entry makes it 6 and the
    // undo 7, so a reader that saw 5 or 6 can tell that something changed.
    state.generation->fetch_add(1);
    if (!was_active || was_muted) meeting::stop_speaker_reference(*mode.reference);
  }
  TRY(phase);
  // A fresh entry begins recording whatever the phase. A repeated entry does so only when idle, as
  // after a mute, so entering again during a recording starts no second one.
  if (!was_active || *phase == shell::AppPhase::idle) shell::begin_recording(shared, call.app);
  shell::emit_meeting_stt_state(call.app);
  return meeting_mode_status(state);
}

support::Result<Value> stop_meeting_stt(const CommandContext& call) {
  TRY_ASSIGN(MeetingMode mode, meeting_mode(call));
  TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
  // The backend is only required to be there; its value is dropped. Without it the command ends
  // before any flag changes.
  TRY(managed<backend_client::BackendState>(call, "backend"));
  shell::MeetingModeState& state = *mode.state;
  state.stopping->exchange(false);
  state.generation->fetch_add(1);
  meeting::stop_speaker_reference(*mode.reference);
  const bool was_active = state.active->exchange(false);
  // Leaving a mode that was not entered is no error: the state is still announced and returned.
  if (!was_active) {
    shell::emit_meeting_stt_state(call.app);
    return meeting_mode_status(state);
  }
  support::log::info(kDesktopLog, "[meeting_mode] exited — stopping recording");
  TRY_ASSIGN(shell::AppPhase phase, meeting_mode_phase(*shared));
  // Only a recording on the meeting route is cancelled, so an ordinary dictation in progress
  // survives leaving the mode.
  if (phase == shell::AppPhase::recording && on_meeting_route(call.app)) {
    // The cancel announces the state itself.
    shell::cancel_meeting_mode_recording(shared, call.app, "leave meeting");
  } else {
    shell::emit_meeting_stt_state(call.app);
  }
  return meeting_mode_status(state);
}

support::Result<Value> toggle_meeting_mute(const CommandContext& call) {
  TRY_ASSIGN(MeetingMode mode, meeting_mode(call));
  TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
  TRY(managed<backend_client::BackendState>(call, "backend"));
  shell::MeetingModeState& state = *mode.state;
  if (!state.active->load()) return std::unexpected(std::string("not in meeting mode"));
  // Read before the flags change, so a failed lock leaves the mute as it was.
  TRY_ASSIGN(shell::AppPhase phase, meeting_mode_phase(*shared));
  const bool meeting_route = on_meeting_route(call.app);

  if (!state.stopping->load()) {
    // The swap tells whether this call made the change, so the counter grows only if the flag was
    // still false, even if it was set after the load above.
    if (!state.stopping->exchange(true)) state.generation->fetch_add(1);
    meeting::stop_speaker_reference(*mode.reference);
    shell::emit_meeting_stt_state(call.app);
    if (phase == shell::AppPhase::recording && meeting_route) {
      shell::cancel_meeting_mode_recording(shared, call.app, "mute");
    }
    return meeting_mode_status(state);
  }
  // Resuming needs an idle recorder, on whichever route it is busy. The refusal comes before the
  // swap, so the mode stays muted and the user can try again.
  if (phase != shell::AppPhase::idle) {
    return std::unexpected(std::string("finish the current Tolvane recording before resuming meeting capture"));
  }
  // Cleared before recording begins, because the recording path reads this flag and would
  // otherwise still find the mode muted.
  if (state.stopping->exchange(false)) state.generation->fetch_add(1);
  start_speaker_reference_or_report(call.app, *mode.reference, kSpeakerFilterUnavailableOnResume);
  shell::emit_meeting_stt_state(call.app);
  shell::begin_recording(shared, call.app);
  return meeting_mode_status(state);
}

}  // namespace

void bind_meeting_mode_commands(Dispatcher& dispatcher, const CommandServices& services) {
  // Copied into the start command's lambda. Only the folders and environment are filled in; the
  // other sources keep their defaults.
  meeting::MeetingAsrSources asr;
  asr.folders = services.folders;
  asr.env = services.env;
  dispatcher.bind("start_meeting_stt", [asr](const CommandContext& call) { return start_meeting_stt(call, asr); });
  dispatcher.bind("stop_meeting_stt", stop_meeting_stt);
  dispatcher.bind("toggle_meeting_mute", toggle_meeting_mute);
  dispatcher.bind("get_meeting_stt_status", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<shell::MeetingModeState>(call, "meetingMode"));
    return shell::to_json(shell::get_meeting_stt_status(call.app, *state));
  });
}

}  // namespace hesk::commands
