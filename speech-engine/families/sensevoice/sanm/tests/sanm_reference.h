#pragma once
// A plain double-precision loop of one SAN-M layer, written from its definition (layer norm with
// epsilon 1e-12, the fused projection, multi-head attention, the FSMN memory block over the
// values with zero padding and unflipped taps, the ReLU feed-forward), for the layer and encoder
// tests. One utterance [width, T] at a time.

#include "speech-engine/blocks/conformer/tests/reference.h"

#include <cstdint>
#include <vector>

namespace transcribe::sensevoice::sanm_test {

using conformer_test::Host;

struct Shape {
  std::int64_t d_in = 12, d_model = 16, heads = 2, d_ff = 24, kernel = 3;
};

// Host values of one layer's weights, in ggml element order.
struct LayerValues {
  std::vector<float> norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w, out_b, fsmn, norm_ffn_w, norm_ffn_b, fc1_w, fc1_b,
      fc2_w, fc2_b;
};

// Fixed-seed values of a layer of that shape.
LayerValues make_values(const Shape& s, std::uint32_t seed);

// Layer norm over each column.
Host norm(const Host& x, const std::vector<float>& w, const std::vector<float>& b);

// The first layer (`first`: no residual around the attention) or a regular one over x [d_in, T].
Host reference_layer(const Shape& s, const LayerValues& v, const Host& x, bool first);

}  // namespace transcribe::sensevoice::sanm_test
