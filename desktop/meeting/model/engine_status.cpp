/*
 * Turns the meeting engine's state into what is reported about it. One part maps the large status
 * record to JSON, either as a value or as text. The other part reduces a handful of capture flags
 * to short labels, through two independent functions that read the same CaptureLabelInputs and
 * touch no shared state. In both, the first matching test wins, so the order of the tests is the
 * actual rule.
 */
#include "desktop/meeting/model/engine_status.h"

namespace hesk::meeting {

namespace json = support::json;

json::RecordDescriptor<MeetingEngineStatus> MeetingEngineStatus::describe() {
  using S = MeetingEngineStatus;
  // Each entry uses field(), with none marked optional or defaulted, unlike the saved manifests
  // and digests. The string keys are what consumers of the JSON see, so renaming a member is
  // harmless while renaming a key is not.
  return json::record(
      "MeetingEngineStatus", json::field("active", &S::active), json::field("muted", &S::muted),
      json::field("capture_running", &S::capture_running), json::field("mic_track_active", &S::mic_track_active),
      json::field("system_track_active", &S::system_track_active),
      json::field("speaker_reference_available", &S::speaker_reference_available),
      json::field("echo_gate_active", &S::echo_gate_active),
      json::field("local_speech_active", &S::local_speech_active),
      json::field("last_gate_reason", &S::last_gate_reason), json::field("session_id", &S::session_id),
      json::field("started_at_ms", &S::started_at_ms), json::field("generation", &S::generation),
      json::field("phase", &S::phase), json::field("mic_wav_path", &S::mic_wav_path),
      json::field("mic_duration_ms", &S::mic_duration_ms), json::field("mic_samples_written", &S::mic_samples_written),
      json::field("mic_dropped_chunks", &S::mic_dropped_chunks), json::field("system_wav_path", &S::system_wav_path),
      json::field("system_duration_ms", &S::system_duration_ms),
      json::field("system_samples_written", &S::system_samples_written),
      json::field("system_dropped_chunks", &S::system_dropped_chunks),
      json::field("system_capture_status", &S::system_capture_status),
      json::field("system_capture_error", &S::system_capture_error),
      json::field("merged_wav_path", &S::merged_wav_path), json::field("merged_duration_ms", &S::merged_duration_ms),
      json::field("merge_status", &S::merge_status), json::field("merge_error", &S::merge_error),
      json::field("source_activity_path", &S::source_activity_path),
      json::field("live_transcript_running", &S::live_transcript_running),
      json::field("live_transcript_status", &S::live_transcript_status),
      json::field("live_transcript_provider", &S::live_transcript_provider),
      json::field("live_transcript_model", &S::live_transcript_model),
      json::field("live_transcript_language", &S::live_transcript_language),
      json::field("live_transcript_chunk_count", &S::live_transcript_chunk_count),
      json::field("live_transcript_error", &S::live_transcript_error),
      json::field("live_transcript_dropped_audio_chunks", &S::live_transcript_dropped_audio_chunks),
      json::field("transcription_running", &S::transcription_running),
      json::field("transcription_status", &S::transcription_status),
      json::field("transcription_provider", &S::transcription_provider),
      json::field("transcription_model", &S::transcription_model),
      json::field("transcription_language", &S::transcription_language),
      json::field("transcription_latency_ms", &S::transcription_latency_ms),
      json::field("transcript_text_path", &S::transcript_text_path),
      json::field("transcript_json_path", &S::transcript_json_path),
      json::field("transcript_text", &S::transcript_text),
      json::field("transcript_cleaned_text", &S::transcript_cleaned_text),
      json::field("final_transcript_text", &S::final_transcript_text),
      json::field("transcript_cleanup_status", &S::transcript_cleanup_status),
      json::field("transcript_cleanup_provider", &S::transcript_cleanup_provider),
      json::field("transcript_cleanup_model", &S::transcript_cleanup_model),
      json::field("transcript_cleanup_latency_ms", &S::transcript_cleanup_latency_ms),
      json::field("transcript_cleanup_error", &S::transcript_cleanup_error),
      json::field("final_diarization_status", &S::final_diarization_status),
      json::field("final_diarization_provider", &S::final_diarization_provider),
      json::field("final_diarization_latency_ms", &S::final_diarization_latency_ms),
      json::field("final_diarization_json_path", &S::final_diarization_json_path),
      json::field("final_transcript_json_path", &S::final_transcript_json_path),
      json::field("final_diarization_error", &S::final_diarization_error),
      json::field("transcription_error", &S::transcription_error), json::field("last_error", &S::last_error));
}

// Gives the status as a JSON value rather than text, for placing inside a larger document without
// encoding and parsing it again.
json::Value engine_status_value(const MeetingEngineStatus& status) { return json::to_value(status); }

// No style is passed, so the library's default applies, where the manifest and digest encoders ask
// for pretty printing.
std::string encode_engine_status(const MeetingEngineStatus& status) { return json::encode(status); }

// Picks one label by priority: error, stopped, muted, then what is recording. The labels are
// string literals, so the returned view stays valid for the life of the program.
std::string_view meeting_gate_reason(const CaptureLabelInputs& inputs) {
  // Tested before `active`, so an error still shows after the engine has stopped.
  if (inputs.last_error_set) return "mic_capture_error";
  if (!inputs.active) return "meeting_engine_stopped";
  // Hides the system track too: muted with system_running set gives "mic_capture_muted", although
  // system audio is still running.
  if (inputs.muted) return "mic_capture_muted";
  // Has to precede the single-track tests; after them, two running tracks would be reported as the
  // microphone alone.
  if (inputs.mic_running && inputs.system_running) return "mic_system_capture_recording";
  if (inputs.mic_running) return "mic_capture_recording";
  if (inputs.system_running) return "system_audio_capture_recording";
  // Active and unmuted, without an error, but with neither track running.
  return "meeting_engine_ready";
}

// Describes the system track alone: the mute flag, the microphone and last_error_set play no part,
// so this can say "recording" while meeting_gate_reason reports an error.
std::string_view system_capture_status(const CaptureLabelInputs& inputs) {
  // A running capture outranks an error flag that is still set, so that pair of flags gives
  // "recording" and not "unavailable".
  if (inputs.system_running) return "recording";
  if (inputs.system_capture_error_set) return "unavailable";
  // Comes before the `active` test so that a track finished during a meeting reads "stopped"; the
  // other way round it would read "not_started".
  if (inputs.system_track_finalised) return "stopped";
  if (inputs.active) return "not_started";
  return "idle";
}

}  // namespace hesk::meeting
