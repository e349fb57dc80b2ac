#pragma once
// The audio a crashing take records, one second at a time, so that a test can tell it from any
// other take's audio byte for byte.

#include <cstddef>
#include <string>

#include "desktop/shell/recovery/dictation_recovery.h"
#include "recorder/capture.h"

namespace hesk::shell::testing {

inline recorder::Chunk crash_take_tone_second() {
  recorder::Chunk samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 32 < 16) ? 0.25f : -0.25f;
  return samples;
}

// What the tap holds after `seconds` of the tone.
inline std::string crash_take_tone_pcm(int seconds) {
  std::string pcm;
  for (int second = 0; second < seconds; ++second) pcm += capture_chunk_to_pcm16(crash_take_tone_second(), 16000);
  return pcm;
}

}  // namespace hesk::shell::testing
