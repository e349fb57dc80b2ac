/*
 * Picks the engine's first text that is not blank, in the order final, cleaned, raw, and returns
 * it trimmed with its label.
 */
#include "desktop/meeting/engine/library/current_transcript.h"

#include <optional>
#include <string_view>
#include <utility>

#include "support/base/text.h"

namespace hesk::meeting {

support::Result<SourcedTranscript> current_meeting_transcript(MeetingEngineState& state) {
  TRY_ASSIGN(auto status, state.transcription->lock_or_error("meeting engine lock poisoned"));
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"final", &status->final_text}, {"cleaned", &status->cleaned_text}, {"raw", &status->transcript_text}};
  for (const auto& [label, text] : fields) {
    if (!*text) continue;
    // Blank counts as missing: final " \n" and cleaned " a " give "cleaned" with "a". The result
    // is a copy, since the view points into text guarded by the lock.
    std::string_view trimmed = support::trim(**text);
    if (!trimmed.empty()) return SourcedTranscript{std::string(label), std::string(trimmed)};
  }
  return std::unexpected(std::string(kTranscriptNotReady));
}

}  // namespace hesk::meeting
