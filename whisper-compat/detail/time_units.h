#pragma once
// The units time is counted in: steady-clock microseconds for the timings record, and ticks of
// 10 ms of 16 kHz audio for the timestamps of segments, tokens and speech spans.

#include <chrono>
#include <cstdint>

namespace whisper_compat {

inline constexpr std::int64_t kSamplesPerTick = 160;

inline std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace whisper_compat
