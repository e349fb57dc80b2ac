#pragma once
// The in-memory records the meeting engine keeps beside its capture slots: the live transcript,
// the transcription job's status with its clean-up and speaker-labelling parts, and the outcome
// of the last track merge. Each sits behind its own lock in the engine; the status snapshot
// copies them. A default-constructed record is its idle value.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/model/live_transcript.h"

namespace hesk::meeting {

// The live transcript of the current session, written by the session start and the live worker.
struct LiveTranscriptState {
  // "idle", "disabled", "running", "running_with_errors", "stopped" or "skipped"
  std::string status = "idle";
  std::vector<MeetingLiveTranscriptChunk> chunks;
  std::optional<std::string> session_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> error;
  std::uint64_t dropped_audio_chunks = 0;
  bool running = false;

  bool operator==(const LiveTranscriptState&) const = default;
};

// The live transcript as the UI reads it: every member but the running flag.
MeetingLiveTranscriptPayload live_transcript_payload(const LiveTranscriptState& live);

// Where a running transcription stands, for the processing-status reply.
struct TranscriptionProgress {
  std::string stage = "transcribing";
  std::string label;
  std::string source;  // "mic" or "system"
  std::uint64_t current = 0;
  std::uint64_t total = 0;

  bool operator==(const TranscriptionProgress&) const = default;
};

struct CleanupState {
  std::string status = "idle";
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;

  bool operator==(const CleanupState&) const = default;
};

struct DiarizationState {
  std::string status = "idle";
  std::optional<std::string> provider;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::filesystem::path> json_path;
  std::optional<std::filesystem::path> final_transcript_json_path;
  std::optional<std::string> error;

  bool operator==(const DiarizationState&) const = default;
};

// The transcription job's status, written by the job; the status snapshot shows all of it but
// `progress`.
struct TranscriptionState {
  bool running = false;
  std::string status = "idle";
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::filesystem::path> transcript_text_path;
  std::optional<std::filesystem::path> transcript_json_path;
  std::optional<std::string> transcript_text;
  std::optional<std::string> cleaned_text;
  std::optional<std::string> final_text;
  std::optional<std::string> error;
  std::optional<TranscriptionProgress> progress;
  CleanupState cleanup;
  DiarizationState diarization;

  bool operator==(const TranscriptionState&) const = default;
};

// The outcome of the last merge of a meeting's two tracks.
struct MergeState {
  std::optional<std::uint64_t> merged_duration_ms;
  // "idle", "completed", "failed", "skipped_missing_mic_audio", "skipped_missing_session",
  // "skipped_missing_system_audio" or "skipped_silent_system_audio"
  std::string status = "idle";
  std::optional<std::filesystem::path> merged_wav_path;
  std::optional<std::filesystem::path> source_activity_path;
  std::optional<std::string> error;
  std::uint64_t merged_samples_written = 0;  // kept, not shown in the status

  bool operator==(const MergeState&) const = default;
};

// What the engine holds from program start and again from each session start.
inline MergeState idle_merge_state() { return MergeState{}; }

}  // namespace hesk::meeting
