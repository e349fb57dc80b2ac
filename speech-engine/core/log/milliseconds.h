#pragma once
// The timing lines print durations measured in microseconds (ggml_time_us) as milliseconds.

#include <cstdint>

namespace transcribe {

inline double ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace transcribe
