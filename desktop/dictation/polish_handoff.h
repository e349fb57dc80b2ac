#pragma once
// The hand-off of one finished take to the backend's polish stream, and everything after its
// answer: the one insert of the final text, the stored result, "voice-output", the paste report,
// the run telemetry and paste trace, and the handling of a run that failed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/voice_stream.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/events/telemetry_run.h"

namespace hesk::dictation {

inline constexpr std::string_view kNoLocalTranscriptText = "Local transcript is required before glossmere";
inline constexpr std::string_view kMissingDoneText = "SSE stream ended without a `done` event";
inline constexpr std::string_view kManualPasteKey = "Ctrl+Alt+V";
// The run waits for its paste report before it settles, and the phase stays processing while it
// does: a backend that never answers must not hold the next take back.
inline constexpr auto kPasteReportTimeout = std::chrono::seconds(10);
// The same bound for the failure report and its lookup, for the same reason.
inline constexpr auto kFailureReportTimeout = std::chrono::seconds(10);
// Characters of dictated text the log shows.
inline constexpr std::size_t kTranscriptLogChars = 80;
inline constexpr std::size_t kPolishedLogChars = 240;

struct HandoffInputs {
  std::string wav;
  std::optional<std::string> target_app;
  std::optional<std::string> run_id;
  std::optional<DictationSttResult> stt;
  std::optional<std::string> repair_mode;
  std::optional<std::string> screen_context;
  std::shared_ptr<backend_client::BackendState> backend;
  bool meeting = false;
  bool kelo = false;
  std::optional<bool> message_polish;
  // A retry of this saved recording: a failure offers that file again instead of keeping a copy.
  std::optional<std::string> saved_audio_id;
  // The process the take was aimed at; the text is typed only while it still has the focus.
  std::optional<std::uint32_t> target_pid;
  // The take looked for its target at the press (a recorded take; a retry of a saved recording
  // did not, and goes where the focus is).
  bool target_looked_up = false;
};

struct HandoffOutcome {
  // The done record, or the run's error (marked once its "voice-error" was shown).
  backend_client::VoiceResult result;
  // The backend holds the recording (its answer streamed, or its error named its saved copy): a
  // failure without that loses the take unless it is kept here.
  bool audio_sent = false;
  // The backend refused the take before holding it, and the take was saved here under the run id
  // before that error was shown (the error names it); the caller only offers it for retry.
  bool kept_here = false;
  // The message-polish value the run used.
  bool message_polish = false;
  // The inputs' WAV, handed back unchanged so that the caller can still keep the take without
  // having copied it first.
  std::string wav;
};

HandoffOutcome run_voice_polish_sse(const DictationServices& services, const shell::AppHandle& app,
                                    HandoffInputs inputs);

// Telemetry pieces, open for their tables.
struct SpeechSource {
  std::string provider;
  std::string model;
  std::string path;
};
SpeechSource speech_source(const backend_client::TranscriptMeta& meta);
// The eight text feature flags of a polished text.
void set_text_features(shell::TelemetryRunPatch& patch, std::string_view polished);

// Inserts into the focused application; the error and whether the clipboard was used (true
// after any failure). Logs "[{label}] text insert failed: {}" on failure.
struct InsertResult {
  std::optional<std::string> error;
  bool used_clipboard = false;
};
InsertResult insert_into_focused_field(const DictationServices& services, std::string_view label,
                                       std::string_view text);

// A dictated text as the log may show it: its first `chars` characters (with "…" when cut),
// secrets redacted.
std::string log_excerpt(std::string_view text, std::size_t chars);

}  // namespace hesk::dictation
