#pragma once
// The one record through which the UI sees the meeting engine: capture, the two tracks, the
// merge, the live transcript, the transcription job and the last errors, flat, 60 members in a
// fixed order, every one always written (null where empty). The engine only ever writes it: it
// is the reply of the status, start, stop and mute commands and the payload of
// "meeting-engine-state".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::meeting {

struct MeetingEngineStatus {
  bool active = false;
  bool muted = false;
  bool capture_running = false;
  bool mic_track_active = false;
  bool system_track_active = false;
  bool speaker_reference_available = false;
  bool echo_gate_active = false;
  bool local_speech_active = false;
  std::string last_gate_reason = "meeting_engine_stopped";
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> started_at_ms;
  std::uint64_t generation = 0;
  std::string phase = "system_audio_capture";
  std::optional<std::string> mic_wav_path;
  std::optional<std::uint64_t> mic_duration_ms;
  std::uint64_t mic_samples_written = 0;
  std::uint64_t mic_dropped_chunks = 0;
  std::optional<std::string> system_wav_path;
  std::optional<std::uint64_t> system_duration_ms;
  std::uint64_t system_samples_written = 0;
  std::uint64_t system_dropped_chunks = 0;
  std::string system_capture_status = "idle";
  std::optional<std::string> system_capture_error;
  std::optional<std::string> merged_wav_path;
  std::optional<std::uint64_t> merged_duration_ms;
  std::string merge_status = "idle";
  std::optional<std::string> merge_error;
  std::optional<std::string> source_activity_path;
  bool live_transcript_running = false;
  std::string live_transcript_status = "idle";
  std::optional<std::string> live_transcript_provider;
  std::optional<std::string> live_transcript_model;
  std::optional<std::string> live_transcript_language;
  std::uint64_t live_transcript_chunk_count = 0;
  std::optional<std::string> live_transcript_error;
  std::uint64_t live_transcript_dropped_audio_chunks = 0;
  bool transcription_running = false;
  std::string transcription_status = "idle";
  std::optional<std::string> transcription_provider;
  std::optional<std::string> transcription_model;
  std::optional<std::string> transcription_language;
  std::optional<std::uint64_t> transcription_latency_ms;
  std::optional<std::string> transcript_text_path;
  std::optional<std::string> transcript_json_path;
  std::optional<std::string> transcript_text;
  std::optional<std::string> transcript_cleaned_text;
  std::optional<std::string> final_transcript_text;
  std::string transcript_cleanup_status = "idle";
  std::optional<std::string> transcript_cleanup_provider;
  std::optional<std::string> transcript_cleanup_model;
  std::optional<std::uint64_t> transcript_cleanup_latency_ms;
  std::optional<std::string> transcript_cleanup_error;
  std::string final_diarization_status = "idle";
  std::optional<std::string> final_diarization_provider;
  std::optional<std::uint64_t> final_diarization_latency_ms;
  std::optional<std::string> final_diarization_json_path;
  std::optional<std::string> final_transcript_json_path;
  std::optional<std::string> final_diarization_error;
  std::optional<std::string> transcription_error;
  std::optional<std::string> last_error;

  bool operator==(const MeetingEngineStatus&) const = default;

  static support::json::RecordDescriptor<MeetingEngineStatus> describe();
};

// The record as a JSON value (command replies) and as compact text (the event's payload), both
// in member order.
support::json::Value engine_status_value(const MeetingEngineStatus& status);
std::string encode_engine_status(const MeetingEngineStatus& status);

// What the two capture labels are chosen from.
struct CaptureLabelInputs {
  bool active = false;
  bool muted = false;
  bool mic_running = false;
  bool system_running = false;
  bool last_error_set = false;
  bool system_capture_error_set = false;
  bool system_track_finalised = false;  // a system-audio track summary is held
};

// The first that holds: "mic_capture_error" (an engine error is set), "meeting_engine_stopped",
// "mic_capture_muted", then by the running captures "meeting_engine_ready" (none),
// "system_audio_capture_recording", "mic_capture_recording" or "mic_system_capture_recording".
std::string_view meeting_gate_reason(const CaptureLabelInputs& inputs);

// The first that holds: "recording", "unavailable" (a system-capture error is set), "stopped" (a
// system track was finalised), "not_started" (a session is active), else "idle".
std::string_view system_capture_status(const CaptureLabelInputs& inputs);

}  // namespace hesk::meeting
