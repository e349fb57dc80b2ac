#pragma once
// The dictation's UI events as the shell sends them: "voice-status", "voice-token",
// "voice-done", the forms of "voice-error" and "meeting-stt-state"; the user-facing sentence
// for an internal error text; and the marker by which the pipeline remembers that an error was
// already shown. Payloads built key by key list their keys in ascending byte order. Every emit
// ignores the shell's error: the event is simply lost.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/voice_stream.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/shared_app.h"  // is_recording_too_short
#include "support/json/value.h"

namespace hesk::shell {

// Put in front of an error text once its "voice-error" has been sent.
inline constexpr std::string_view kErrorEmittedMarker = "__tolvane_voice_error_already_emitted__:";

std::string mark_error_emitted(std::string_view error);
bool has_error_emitted_marker(std::string_view text);
// The text after the marker when it starts with it; else `text`. Views `text`.
std::string_view strip_error_emitted_marker(std::string_view text);

// The short sentence a user sees for an internal error text: a rule's sentence, or "Failed: "
// and the text cut after a whole word (with an ellipsis when cut). Never fails.
std::string friendly_error_text(std::string_view error);

// "voice-status": phase, transcript, and the run id as both "run_id" and "recording_id".
support::json::Value voice_status_payload(std::string_view phase, const std::optional<std::string>& transcript,
                                          const std::optional<std::string>& run_id);
void emit_voice_status(const AppHandle& app, std::string_view phase, const std::optional<std::string>& transcript,
                       const std::optional<std::string>& run_id);

void emit_voice_token(const AppHandle& app, std::string_view token);

support::json::Value voice_done_payload(const backend_client::VoiceDone& done,
                                        const std::optional<std::string>& run_id);
void emit_voice_done(const AppHandle& app, const backend_client::VoiceDone& done,
                     const std::optional<std::string>& run_id);

// "voice-error" of the polish stream: friendly message, the raw message and the event's fields,
// shown for 4 s.
support::json::Value full_voice_error_payload(const backend_client::VoiceStreamError& error);
// "voice-error" of the repair and refine streams.
support::json::Value short_voice_error_payload(const backend_client::VoiceStreamError& error);
// The one-line "voice-error" {"audio_id": null, "message": message}.
void emit_voice_error_message(const AppHandle& app, std::string_view message);
// The same for a failure given in the words of the part that failed: "message" is its friendly
// sentence (friendly_error_text), "raw_error" the failure as it was.
void emit_voice_error_raw(const AppHandle& app, std::string_view error);

// After a take too short to use: "Hold {key} to record", shown for 1.8 s, the key read from the
// tray's cache of preferences.
void emit_hold_to_record_hint(const AppHandle& app);

// Meeting speech-to-text state as "meeting-stt-state" carries it; fields in this order.
struct MeetingSttStatus {
  bool active = false;
  bool muted = false;
  bool capture_running = false;
  bool speaker_reference_available = false;
  bool echo_gate_active = false;
  bool local_speech_active = false;
  std::string last_gate_reason;
  friend bool operator==(const MeetingSttStatus&, const MeetingSttStatus&) = default;
};

support::json::Value to_json(const MeetingSttStatus& status);

// "status_unavailable" as the reason when the echo gate's status lock is poisoned.
MeetingSttStatus meeting_stt_status(const MeetingModeState& state);
// Emits the status when MeetingModeState is registered; else nothing.
void emit_meeting_stt_state(const AppHandle& app);
// Body of the command that reads the status: emits it and answers the same record.
MeetingSttStatus get_meeting_stt_status(const AppHandle& app, const MeetingModeState& state);

}  // namespace hesk::shell
