#pragma once
// The system prompts of the two minutes passes: the draft that writes the whole minutes as JSON,
// and the verifier that re-checks a draft against the transcript. Fixed texts built into the
// program; each opens with its own first sentence, which tells the two requests apart.

#include <string_view>

namespace hesk::meeting {

inline constexpr std::string_view kMinutesDraftOpening = "You are Tolvane's meeting intelligence engine.";
inline constexpr std::string_view kMinutesVerifierOpening = "You are Tolvane's strict meeting intelligence verifier.";

// Lines separated by line feeds, none after the last.
std::string_view minutes_draft_system_prompt();
std::string_view minutes_verifier_system_prompt();

}  // namespace hesk::meeting
