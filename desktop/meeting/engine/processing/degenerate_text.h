#pragma once
// The test for text a whisper model made up on silence or noise (bracketed tags, starred sound
// markers, lone punctuation, one phrase over and over), and the two fallbacks built on it for a
// run without usable JSON output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/processing/asr_segment.h"

namespace hesk::meeting {

// True when the text is no real speech.
bool is_degenerate_transcript(std::string_view text);

// The trimmed lines of `text` that are not blank and not degenerate, joined with "\n".
std::string keep_real_speech_lines(std::string_view text);

// One segment over [0, limit_ms] holding the trimmed text, or none when it is blank.
std::vector<AsrSegment> whole_text_segment(std::string_view text, std::uint64_t limit_ms);

}  // namespace hesk::meeting
