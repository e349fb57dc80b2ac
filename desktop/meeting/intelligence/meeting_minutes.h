#pragma once
// A meeting's minutes made from its transcript: a draft pass that writes the whole result as
// JSON and, unless the knob turns it off, a verifier pass that re-checks the draft against the
// transcript; the final reply is then read and its items held against the transcript. With a
// meeting folder the result is also stored there and the meeting marked "summarized".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/intelligence/sourced_transcript.h"
#include "desktop/meeting/model/intelligence_result.h"
#include "support/base/result.h"

namespace hesk::meeting {

// TOLVANE_MEETING_AI_TIMEOUT_SECS: seconds for each minutes or digest model call, 120 by default
// (also for 0 or a value that does not read).
std::uint64_t meeting_ai_timeout_secs();

// The draft's user message; with a context, the context block follows the transcript's marker.
std::string minutes_draft_user_message(const SourcedTranscript& transcript,
                                       const std::optional<std::string>& analysis_context);
// The verifier's user message, carrying the draft's reply text as it came back.
std::string minutes_verifier_user_message(const SourcedTranscript& transcript, std::string_view draft_reply,
                                          const std::optional<std::string>& analysis_context);

// The two calls' latency together, held at the largest value rather than wrapping.
std::uint64_t combined_latency_ms(std::uint64_t draft_ms, std::uint64_t verifier_ms);

// Blocks for both calls: run it on the blocking pool or a worker thread. One configuration
// serves both calls; usage is recorded for `meeting_folder`. Errors, unchanged: the
// configuration's, the draft call's, the verifier call's (the draft is then discarded), the
// reply reader's. Any error leaves the folder untouched. With an existing `meeting_folder` the
// result replaces "meeting.ai.json" and then the phase becomes "summarized"; a failed write is
// logged, sets no phase and still returns the result.
support::Result<MeetingIntelligenceResult> generate_meeting_intelligence(
    const MeetingLlmServices& services, const SourcedTranscript& transcript,
    const std::optional<std::filesystem::path>& meeting_folder, const std::optional<std::string>& analysis_context);

}  // namespace hesk::meeting
