#pragma once
// The sentences the transcription steps fail with. The job run decides between another attempt
// and a final failure by fixed pieces of these texts, so the steps that write them and the job
// that reads them take them from here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hesk::meeting {

// The labels the runner and the router put in front of their cancel and time-out texts.
inline constexpr std::string_view kWhisperCliLabel = "whisper.cpp";
inline constexpr std::string_view kNemotronLabel = "Nemotron";

// "{label} cancelled": the job was asked to stop.
std::string job_cancelled_error(std::string_view label);
// "{label} timed out after {n}s".
std::string tool_timed_out_error(std::string_view label, std::int64_t seconds);
// "failed to poll {label}: {cause}" and "failed to collect {label} output: {cause}".
std::string tool_poll_error(std::string_view label, std::string_view cause);
std::string tool_collect_error(std::string_view label, std::string_view cause);

// The whisper tool's runner.
std::string whisper_model_missing_error(const std::filesystem::path& model);
std::string whisper_binary_missing_error(const std::filesystem::path& binary);
std::string whisper_spawn_error(std::string_view cause);
// `status` is the exit status's own text ("exit code: 3").
// The tool's own exit code for a model it could not load (it reads the model before any audio).
inline constexpr std::int32_t kWhisperModelRefusedExitCode = 3;
// The tool ended at once on `model`: the file is there but the tool could not load it.
std::string whisper_model_refused_error(const std::filesystem::path& model, std::string_view status);
std::string whisper_crashed_error(std::string_view status);
std::string whisper_output_read_error(std::string_view cause);
inline constexpr std::string_view kNoConfidentSpeechError = "whisper.cpp returned no confident speech transcript";
std::string transcript_text_write_error(std::string_view cause);

// The track router.
inline constexpr std::string_view kNoChunkSamplesError = "no audio samples found for whisper.cpp transcription";
inline constexpr std::string_view kNemotronNoSpeechError = "Nemotron returned no speech transcript";
// "{label} chunk {n}/{count} at {mm:ss} failed: {error}".
std::string chunk_failed_error(std::string_view label, std::uint64_t n, std::uint64_t count, std::uint64_t start_ms,
                               std::string_view error);
std::string nemotron_read_error(std::string_view cause);

// The track conditioning.
inline constexpr std::string_view kSileroNoSpeechError = "No speech detected by Silero VAD";
inline constexpr std::string_view kSileroUnavailableForTrackError =
    "Silero VAD is required to prepare this meeting track, but its model is unavailable";
std::string silero_prepare_error(std::string_view cause);

// The two-track transcription. Both gate texts hold kBelowSpeechThreshold.
inline constexpr std::string_view kBelowSpeechThreshold = "below speech threshold";
std::string mic_gate_error(float peak);
inline constexpr std::string_view kBothTracksFailedPrefix = "both meeting tracks failed transcription: ";
std::string timeline_write_error(std::string_view cause);

}  // namespace hesk::meeting
