#pragma once
// Token timing and confidence read from the full JSON output of the whisper command-line tool.

#include <cstdint>
#include <string_view>
#include <vector>

namespace hesk::core {

struct WjWord {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // never below start_ms
  float prob = 0;
};

struct WjSegmentWords {
  std::vector<WjWord> words;  // never empty
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // never below start_ms
};

// The segments that kept at least one timed, scored token, in input order. Special tokens
// ("[_...", "<|...|>"), blank tokens and tokens without probability or timing are dropped.
// Input that breaks the format anywhere (not JSON, a missing or null "transcription", a
// negative or fractional offset, a duplicate key, trailing text) gives the empty list.
std::vector<WjSegmentWords> parse_whisper_json_words(std::string_view json);

}  // namespace hesk::core
