#pragma once
// Whether an action item or decision that a model proposes is backed by the meeting's transcript:
// its support word must be the one expected, and its evidence quote must be found in the
// transcript. Pure functions, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace hesk::meeting {

// ASCII letters lower-cased; ASCII digits and the apostrophe kept; every other character turned
// into a space; then the words joined by single spaces. "Ship the Q3 report, by Friday!" gives
// "ship the q3 report by friday".
std::string normalize_for_match(std::string_view text);

// True without a transcript. Otherwise the evidence must have at least three words, and either
// occur in the transcript as it stands (both normalised, a plain substring), or share a run of
// consecutive whole words with it: 3 words for quotes of 3 to 5 words, 4 for 6, 5 for longer ones.
bool evidence_supported(std::optional<std::string_view> transcript, std::optional<std::string_view> evidence);

// True without a transcript. Otherwise the support word, trimmed, must equal `expected` ignoring
// ASCII case; no support word is false.
bool support_matches(std::optional<std::string_view> transcript, std::optional<std::string_view> support,
                     std::string_view expected);

}  // namespace hesk::meeting
