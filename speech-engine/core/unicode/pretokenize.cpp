#include "speech-engine/core/unicode/pretokenize.h"

#include <cstdint>
#include <span>

#include "speech-engine/core/unicode/byte_level_map.h"
#include "speech-engine/core/unicode/split_rules.h"
#include "speech-engine/core/unicode/utf8.h"

namespace transcribe::unicode {
namespace {

using Splitter = CutList (*)(std::span<const std::uint32_t>, std::size_t, std::size_t);

std::vector<std::string> pretokenize(std::string_view text, Splitter split, bool byte_level) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  const std::vector<std::uint32_t> codepoints = utf8_to_codepoints(text);
  const CutList cuts = split(codepoints, 0, codepoints.size());
  const ByteLevelMap* map = byte_level ? &byte_level_map() : nullptr;
  words.reserve(cuts.size());
  std::size_t start = 0;
  for (const std::size_t end : cuts) {
    std::string word;
    word.reserve((end - start) * (byte_level ? 2 : 1));
    for (std::size_t i = start; i < end; ++i) {
      // Words are rebuilt from code points, not sliced from the input, so an overlong C0 80 comes
      // out as the single byte 00.
      const std::string utf8 = codepoint_to_utf8(codepoints[i]);
      if (map == nullptr) {
        word += utf8;
      } else {
        // Where char is signed, byte C3 without the cast would turn negative and index far outside
        // the 256 entries.
        for (const char byte : utf8) word += map->byte_text[static_cast<unsigned char>(byte)];
      }
    }
    words.push_back(std::move(word));
    start = end;
  }
  return words;
}

}  // namespace

std::vector<std::string> pretokenize_gpt2(std::string_view text) { return pretokenize(text, split_gpt2, true); }

std::vector<std::string> pretokenize_granite(std::string_view text) { return pretokenize(text, split_granite, true); }

std::vector<std::string> pretokenize_qwen2(std::string_view text) { return pretokenize(text, split_qwen2, true); }

std::vector<std::string> pretokenize_gpt2_raw(std::string_view text) { return pretokenize(text, split_gpt2, false); }

}  // namespace transcribe::unicode
