#pragma once
// Pre-tokenizers: cut UTF-8 text into words with one rule set, ready for BPE merging.
// Malformed UTF-8 throws std::invalid_argument (see utf8.h).

#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

// Words spelled with the byte-level map (each UTF-8 byte replaced by its stand-in character).
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);

// The gpt2 words as plain UTF-8.
std::vector<std::string> pretokenize_gpt2_raw(std::string_view text);

}  // namespace transcribe::unicode
