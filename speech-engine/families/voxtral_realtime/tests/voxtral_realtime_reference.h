#pragma once
// Plain double-precision loops of the voxtral_realtime encoder (causal stem, sliding-window
// layers, projector) and of the delay scale, over a tiny model's stored values.

#include "testing/voxtral_realtime_models/tiny_voxtral_realtime.h"

#include <cstdint>
#include <vector>

namespace voxtral_realtime_test {

// Audio tokens [tokens][hidden] of frame-major mel frames [T_mel][mels].
std::vector<std::vector<float>> reference_encoder(const test_voxtral_realtime::TinyVoxtralRealtime& model,
                                                  const std::vector<std::vector<float>>& mel);

// The feed-forward norm weights [layer][hidden] of the delay: (1 + ada(embedding(delay))) x norm.
std::vector<std::vector<float>> reference_ada(const test_voxtral_realtime::TinyVoxtralRealtime& model,
                                              std::int32_t delay);

}  // namespace voxtral_realtime_test
