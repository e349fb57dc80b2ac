/*
 * Builds the failure sentences of the transcription steps by plain formatting, with no logging and
 * no shared state. Causes, labels and statuses are inserted unchanged, so a caller must pass text
 * that already reads well inside the sentence.
 */
#include "desktop/meeting/engine/processing/transcription_errors.h"

#include <fmt/format.h>

#include "desktop/meeting/model/meeting_text.h"

namespace hesk::meeting {

std::string job_cancelled_error(std::string_view label) { return fmt::format("{} cancelled", label); }

std::string tool_timed_out_error(std::string_view label, std::int64_t seconds) {
  return fmt::format("{} timed out after {}s", label, seconds);
}

std::string tool_poll_error(std::string_view label, std::string_view cause) {
  return fmt::format("failed to poll {}: {}", label, cause);
}

std::string tool_collect_error(std::string_view label, std::string_view cause) {
  return fmt::format("failed to collect {} output: {}", label, cause);
}

// For a model rejected before the tool is started, hence no exit status in the text;
// whisper_model_refused_error covers a file that the tool itself turned down.
std::string whisper_model_missing_error(const std::filesystem::path& model) {
  return fmt::format("whisper model file is missing or corrupt: {} \u2014 reinstall it from Settings \u2192 Meeting",
                     model.string());
}

std::string whisper_binary_missing_error(const std::filesystem::path& binary) {
  return fmt::format("whisper.cpp binary not found at {} \u2014 the transcription engine is missing from this build",
                     binary.string());
}

std::string whisper_spawn_error(std::string_view cause) {
  return fmt::format("failed to spawn whisper.cpp: {}", cause);
}

// Carries both the path and the exit status, for example "(exit code: 3)", because the file exists
// and only the tool's answer shows that it is unusable.
std::string whisper_model_refused_error(const std::filesystem::path& model, std::string_view status) {
  return fmt::format(
      "whisper.cpp could not load the model {} ({}) \u2014 the file is damaged or not a whisper model; reinstall it "
      "from Settings \u2192 Meeting or choose another model",
      model.string(), status);
}

// "no output" is fixed wording, so the caller has to have established that before choosing this
// sentence.
std::string whisper_crashed_error(std::string_view status) {
  return fmt::format(
      "whisper.cpp crashed ({}, no output) \u2014 likely out of memory or a corrupt model; try a smaller model",
      status);
}

std::string whisper_output_read_error(std::string_view cause) {
  return fmt::format("failed to read whisper output: {}", cause);
}

std::string transcript_text_write_error(std::string_view cause) {
  return fmt::format("failed to write transcript text: {}", cause);
}

// The inner error is kept whole at the end, so a search for a piece such as "timed out after"
// still finds it once wrapped. A start of 90000 ms gives "Nemotron chunk 2/5 at 01:30 failed:
// ...".
std::string chunk_failed_error(std::string_view label, std::uint64_t n, std::uint64_t count, std::uint64_t start_ms,
                               std::string_view error) {
  return fmt::format("{} chunk {}/{} at {} failed: {}", label, n, count, format_mm_ss(start_ms), error);
}

std::string nemotron_read_error(std::string_view cause) {
  return fmt::format("failed to read meeting WAV for Nemotron: {}", cause);
}

std::string silero_prepare_error(std::string_view cause) {
  return fmt::format("Silero VAD could not prepare meeting audio: {}", cause);
}

// Six decimals keep very quiet peaks readable: a largest sample of 10 is 10 / 32767, shown as
// 0.000305, where two decimals would show 0.00.
std::string mic_gate_error(float peak) {
  return fmt::format("mic track peak {:.6f} is {}; skipping transcription", peak, kBelowSpeechThreshold);
}

std::string timeline_write_error(std::string_view cause) {
  return fmt::format("failed to write meeting timeline transcript text: {}", cause);
}

}  // namespace hesk::meeting
