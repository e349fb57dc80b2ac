#pragma once
// Random weights of one conformer block, both as rig tensors (for the builders) and as host
// arrays (for the loop references), and the block's loop reference.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/blocks/conformer/tests/graph_rig.h"
#include "speech-engine/blocks/conformer/tests/reference.h"

#include <cstdint>

namespace transcribe::conformer_test {

struct LayerDims {
  std::int64_t d_model = 8;
  std::int64_t n_head = 2;
  std::int64_t d_ff = 16;
  std::int64_t kernel = 3;
};

struct LayerFixture {
  LayerFixture(Rig& rig, LayerDims dims, std::uint32_t seed, bool conv_layer_norm = false,
               ggml_type matrix_type = GGML_TYPE_F32);

  // The configuration matching the fixture's sizes, for a plain encoder.
  conformer::EncoderConfig config() const;

  LayerDims dims;
  conformer::LayerWeights weights;
  FfnRef ff1, ff2;
  std::vector<float> norm_attn_w, norm_attn_b, norm_conv_w, norm_conv_b, norm_out_w, norm_out_b;
  AttentionRef attention;
  ConvModuleRef conv;
  bool conv_layer_norm;

 private:
  ggml_tensor* vec(Rig& rig, std::vector<float>& host, std::int64_t n, float scale, float offset = 0.0f);
  ggml_tensor* mat(Rig& rig, Host& host, std::array<std::int64_t, 4> tensor_ne, std::int64_t in, std::int64_t out,
                   ggml_type type, float scale);
  std::uint32_t seed_;
};

// What the attention of a block sees, for the reference.
struct BlockAttentionInputs {
  const Host* kv_prefix = nullptr;  // normed attention inputs of earlier frames (input cache)
  const Host* k_prefix = nullptr;   // projected keys and values of earlier frames (K/V caches)
  const Host* v_prefix = nullptr;
};

// The block from its definition; the fixture's attention and conv settings (window, masks,
// pads, cache) apply as set in `f.attention` and `f.conv`.
Host block_reference(const LayerFixture& f, const Host& x, const Host& pos, BlockAttentionInputs streaming = {},
                     Host* normed_attention_input = nullptr);

// Frames [first, first + count) of a [d, T, N] host tensor.
Host frames(const Host& x, std::int64_t first, std::int64_t count);
// a then b along dimension 1.
Host concat_frames(const Host& a, const Host& b);

}  // namespace transcribe::conformer_test
