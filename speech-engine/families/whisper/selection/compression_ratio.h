#pragma once
// How repetitive a window's tokens are: the size of their ids serialised as bytes over the size
// of the same bytes deflated. A decoder stuck in a loop gives a high ratio.

#include <cstdint>
#include <span>

namespace transcribe::whisper {

// Bytes per id when serialising for the ratio: enough for the vocabulary, by the formula the
// quality threshold was tuned with (2 for the usual whisper vocabularies).
int compression_byte_width(std::int32_t n_vocab);

// 0 for no tokens or when compression fails; otherwise raw bytes / compressed bytes.
float compression_ratio(std::span<const std::int32_t> tokens, std::int32_t n_vocab);

}  // namespace transcribe::whisper
