#pragma once
// The system prompts of the two digest passes: the synthesis that merges meeting blocks (or
// partial digests) into one digest as JSON, and the verifier that re-checks that draft against
// the same material. Fixed texts built into the program; each opens with its own first sentence,
// which tells the two requests apart.

#include <string_view>

namespace hesk::meeting {

inline constexpr std::string_view kDigestSynthesisOpening = "You are Tolvane's cross-meeting digest engine.";
inline constexpr std::string_view kDigestVerifierOpening = "You are Tolvane's strict cross-meeting digest verifier.";

// Lines separated by line feeds, none after the last.
std::string_view digest_synthesis_system_prompt();
std::string_view digest_verifier_system_prompt();

}  // namespace hesk::meeting
