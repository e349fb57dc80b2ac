// The compression ratio over token ids, with zlib's one-shot compressor.

#include "speech-engine/families/whisper/selection/compression_ratio.h"

#include <zlib.h>

#include <cmath>
#include <vector>

namespace transcribe::whisper {

// log2 / 8, rounded down, plus 1: 51865 gives 1.96 and so 2 bytes. Exact powers step up early, so
// 256 already takes 2.
int compression_byte_width(std::int32_t n_vocab) {
  if (n_vocab < 2) return 1;
  return static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) * 0.125)) + 1;
}

float compression_ratio(std::span<const std::int32_t> tokens, std::int32_t n_vocab) {
  if (tokens.empty()) return 0.0f;
  const int width = compression_byte_width(n_vocab);

  std::vector<unsigned char> raw;
  raw.reserve(tokens.size() * static_cast<std::size_t>(width));
  for (const std::int32_t id : tokens) {
    // Made unsigned so that a negative id shifts as plain bits; bytes above the width are dropped.
    const auto value = static_cast<std::uint32_t>(id);
    for (int byte = 0; byte < width; ++byte) raw.push_back(static_cast<unsigned char>(value >> (8 * byte)));
  }

  // Goes in as the buffer's capacity and comes back as the compressed length, which the ratio
  // needs.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packed_size);
  const int status =
      compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
  if (status != Z_OK || packed_size == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(packed_size));
}

}  // namespace transcribe::whisper
