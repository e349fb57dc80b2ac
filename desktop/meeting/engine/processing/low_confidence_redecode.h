#pragma once
// A second pass over the stretches of a transcript the model was unsure of: each is cut out of
// the meeting audio, transcribed again (with a bigger model when one is configured, and the
// transcript before it as prompt) and swapped in when its length is plausible.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/processing/dual_track_transcription.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/whisper_cli_runner.h"
#include "desktop/meeting/engine/transcription_request.h"
#include "desktop/meeting/model/transcript_segment.h"
#include "support/base/result.h"

namespace hesk::meeting {

// The weak-word cluster a segment needs to be decoded again.
inline constexpr std::uint64_t kRedecodeWindowMs = 4000;
inline constexpr std::uint64_t kRedecodeMinWeakWords = 2;
// At most this many characters of earlier transcript go into the prompt.
inline constexpr std::size_t kRedecodePromptChars = 200;

// TOLVANE_MEETING_REDECODE_THRESHOLD (default 0.15) kept within 0.01..0.5.
float redecode_threshold();

// The config with TOLVANE_MEETING_REDECODE_MODEL as its model when that names a file.
MeetingWhisperConfig redecode_model(const MeetingWhisperConfig& config, const MeetingAsrSources& sources);

// The trimmed texts of the leading segments that start before `span_start_ms`, joined with
// spaces, cut to their last 200 characters.
std::string redecode_prompt_context(const std::vector<MeetingTranscriptSegment>& segments, std::uint64_t span_start_ms);

// Copies the samples of [start_ms, end_ms) of `wav` (at its own rate) into a new slice file.
support::Result<void> write_redecode_slice(const std::filesystem::path& wav, const std::filesystem::path& slice,
                                           std::uint64_t start_ms, std::uint64_t end_ms);

// Transcribes [start_ms, end_ms) of `wav` through a slice file beside it (.redecode-{start}),
// removed again with the tool's outputs. Success without text when the tool found none.
support::Result<std::optional<std::string>> redecode_low_confidence_spans(
    const std::filesystem::path& wav, std::uint64_t start_ms, std::uint64_t end_ms, const MeetingWhisperConfig& config,
    std::string_view prompt, const std::optional<MeetingJobContext>& context, const WhisperRunnerDeps& deps = {});

// Whether a new text of n words may replace one of o words: 0.6 o <= n <= 1.8 o, with o at
// least 1 and n at least 1.
bool redecode_length_ok(std::string_view previous, std::string_view replacement);

// The second pass over a finished single-track whisper transcription, when
// TOLVANE_MEETING_REDECODE is on: changes `outcome`'s segments and transcript in place and gives
// the number of segments changed. Every failure leaves the transcript as it was.
std::size_t run_redecode_second_pass(MeetingAsrOutcome& outcome, const MeetingTranscriptionRequest& plan,
                                     const MeetingAsrEngine& engine, const std::optional<MeetingJobContext>& context,
                                     const MeetingAsrSources& sources, const WhisperRunnerDeps& deps = {});

}  // namespace hesk::meeting
