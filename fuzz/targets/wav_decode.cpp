// The recogniser's WAV decoder over any bytes: it never reads past the buffer, every sample
// comes out as a finite number, and a canonical 16 kHz mono header gives at most one sample per
// two input bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "asr-core/wav_decode.h"
#include "fuzz/fuzz_support.h"

namespace {

std::uint16_t u16_at(const std::uint8_t* data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

}  // namespace

FUZZ_ENTRY(wav_decode)(const std::uint8_t* data, std::size_t size) {
  const auto samples = asr_core::decode_wav_samples(tolvane_fuzz::as_text(data, size));
  if (!samples) return 0;
  FUZZ_CHECK(size >= 36);
  for (const float sample : *samples) FUZZ_CHECK(std::isfinite(sample));
  if (std::memcmp(data + 12, "fmt ", 4) != 0) return 0;  // the format sits elsewhere
  std::uint32_t rate = 0;
  std::memcpy(&rate, data + 24, sizeof rate);
  if (u16_at(data, 22) == 1 && rate == asr_core::kWhisperSampleRate) FUZZ_CHECK(samples->size() <= size / 2);
  return 0;
}
