#pragma once
// The moonshine decoders' gated SiLU feed-forward block.

#include "ggml.h"

#include <cstdint>

namespace transcribe::moonshine {

// x [D, n] -> [D, n]: h = fc1_w·x (+ fc1_b), of 2·inner rows per column; the first `inner` rows
// are the value, the rest the gate; answers fc2_w·(silu(gate) ⊙ value) (+ fc2_b). Null biases are
// skipped.
ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                       ggml_tensor* fc2_b, std::int64_t inner);

}  // namespace transcribe::moonshine
