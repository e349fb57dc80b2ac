#pragma once
// The two language-model passes over a finished meeting transcript: a readable clean-up kept
// beside the raw text, and the Devanagari of the segments written in Roman Hinglish, one
// numbered line per segment. Neither ever fails the job: a clean-up that cannot run says why in
// its status, and a transliteration the model does not answer usably is done by the romanizer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/model/engine_substates.h"
#include "desktop/meeting/model/transcript_segment.h"
#include "support/sync/mutex.h"

namespace hesk::meeting {

inline constexpr std::uint64_t kDefaultCleanupTimeoutSecs = 90;
inline constexpr std::uint64_t kDefaultCleanupMaxTokens = 8192;
// Outside these bounds of cleaned to raw words a reply rewrote the meeting, not cleaned it.
inline constexpr float kCleanupMinWordRatio = 0.5f;
inline constexpr float kCleanupMaxWordRatio = 2.0f;

struct TranscriptCleanupResult {
  CleanupState status;
  std::optional<std::string> cleaned;  // only when the status is "completed"
};

// Marks the job status "cleaning", then asks the model. `llm` carries the environment the
// provider is resolved from and the clock the latency is measured on.
TranscriptCleanupResult run_transcript_cleanup(std::string_view transcript, std::uint64_t latency_ms,
                                               const std::optional<std::filesystem::path>& meeting_folder,
                                               support::Mutex<TranscriptionState>& status,
                                               const MeetingLlmServices& llm);

// The segments with their Devanagari in Roman letters: the model's line for each segment it
// answered, the romanizer for the rest (and for all of them when the answer is unusable).
std::vector<MeetingTranscriptSegment> transliterate_segments(std::vector<MeetingTranscriptSegment> segments,
                                                             const std::optional<std::filesystem::path>& meeting_folder,
                                                             const MeetingLlmServices& llm);

// The numbered lines sent for the segments: "1. text", line breaks inside a text made spaces.
std::string transliteration_request_lines(const std::vector<MeetingTranscriptSegment>& segments);

}  // namespace hesk::meeting
