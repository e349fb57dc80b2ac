#pragma once
// The minutes command's body: the refusal while the meeting is still being transcribed, which
// transcript the minutes are made from (the meeting's stored one, else the engine's, but only
// when the engine holds that very meeting), the folder they are stored in, the user's focus
// context, and the run on the blocking pool.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/model/intelligence_result.h"
#include "support/base/result.h"
#include "support/runtime/executor.h"

namespace hesk::meeting {

// The longest focus context accepted, in characters.
inline constexpr std::size_t kMaxAnalysisContextChars = 4000;

// What the command reaches outside: the model calls' clock and environment, and the app-data
// folders (for the meeting folders).
struct MeetingIntelligenceServices {
  MeetingLlmServices llm;
  std::shared_ptr<const core::FolderProvider> folders;
};

// The command's arguments as the page sent them.
struct GenerateIntelligenceArgs {
  std::optional<std::string> meeting_id;        // none: the engine's current meeting
  std::optional<std::string> analysis_context;  // blank counts as none
};

// Whether the transcript the engine holds in memory is the meeting of `meeting_folder`: every
// transcript path the job status names lies in that folder, or, when it names none, the active
// capture session records there.
bool engine_holds_meeting(MeetingEngineState& state, const std::filesystem::path& meeting_folder);

// Errors, in order: "This meeting is still being processed; the summary will be available once
// transcription finishes." (nothing asked); the engine transcript's ("meeting transcript is not
// ready", also for a named meeting that has no stored transcript and is not the one the engine
// holds, or whose id is not usable); "Reanalysis context must be at most 4000 characters.";
// "meeting intelligence task failed: {}" when the task cannot answer; and the generation's own.
support::Result<MeetingIntelligenceResult> meeting_engine_generate_intelligence(
    MeetingEngineState& state, const MeetingIntelligenceServices& services, support::BlockingPool& pool,
    GenerateIntelligenceArgs args);

}  // namespace hesk::meeting
