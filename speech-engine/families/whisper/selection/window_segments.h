#pragma once
// Cutting the tokens of one 30-second window into timed segments. Timestamp pairs separate the
// segments; the last complete segment decides where the next window starts.

#include "speech-engine/core/model/result_records.h"
#include "speech-engine/core/tokenizer/tokenizer.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::whisper {

struct WhisperWindowSegments {
  std::vector<transcribe_segment> segments;            // only text, t0_ms and t1_ms are set
  std::vector<std::vector<std::int32_t>> token_lists;  // one per accepted slice: the history of later windows
  std::int32_t advance_frames = 0;                     // 10 ms frames the window start moves on by
};

// Without leading and trailing space, tab, line feed and carriage return (nothing else).
std::string trim_whitespace(std::string_view text);

// The trimmed text of the text tokens of [first, last); timestamps and control ids are left out.
// The range is cut to the tokens.
std::string segment_text(std::span<const std::int32_t> tokens, std::int64_t first, std::int64_t last,
                         std::int32_t timestamp_begin, std::int32_t n_vocab, const Tokenizer& tokenizer);

// Segments of one window that starts `offset_ms` into the audio and spans `window_frames` frames.
// With `want_ts` false only the token lists and the advance are filled.
WhisperWindowSegments build_segments(std::span<const std::int32_t> tokens, const Tokenizer& tokenizer,
                                     std::int64_t offset_ms, std::int32_t window_frames, bool want_ts,
                                     std::int32_t timestamp_begin, std::int32_t n_vocab);

}  // namespace transcribe::whisper
