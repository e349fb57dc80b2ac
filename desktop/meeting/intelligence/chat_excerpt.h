#pragma once
// A long transcript cut down for one question: the end of the meeting, plus the lines that best
// match the question's words, within a byte budget. Both chats use it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::meeting {

// The search words of `text`: lower-cased, split at every character that is neither alphabetic
// nor numeric, keeping the pieces of more than 2 bytes, in order and with repeats.
std::vector<std::string> split_text_units(std::string_view text);

// The trimmed transcript when it fits `budget` bytes. Otherwise, with fewer than three
// non-blank lines, "[…]" and a line break before its last `budget` bytes (cut forward to a
// character boundary); else the lines kept, each with its line break, in transcript order, with
// a "[…]" line standing for every gap before a kept line: first the tail that fits a fifth of
// the budget, then the lines scoring best for the question's words (a BM25-like weight) while
// they fit the budget.
std::string excerpt_transcript_for_question(std::string_view transcript, std::string_view question,
                                            std::uint64_t budget);

}  // namespace hesk::meeting
