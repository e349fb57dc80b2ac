#pragma once
// The word-splitting rule sets that run before BPE merging. Each returns a cut list: ascending
// code-point positions, each the exclusive end of one piece; the last equals `end`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace transcribe::unicode {

using CutList = std::vector<std::size_t>;

// Positions outside [first, end) hold no character. `end` is capped at codepoints.size().
CutList split_gpt2(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end);
CutList split_granite(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end);
CutList split_qwen2(std::span<const std::uint32_t> codepoints, std::size_t first, std::size_t end);

}  // namespace transcribe::unicode
