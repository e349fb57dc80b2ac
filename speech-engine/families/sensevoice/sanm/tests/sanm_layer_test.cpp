// The SAN-M layers against a plain double-precision loop of their definition: layer norm, the
// fused projection, multi-head attention, the FSMN memory block over the values (zero padded,
// taps not flipped) and the ReLU feed-forward, on one utterance and on masked batches.
#include "speech-engine/families/sensevoice/sanm/sanm_layer.h"
#include "speech-engine/blocks/conformer/tests/graph_rig.h"
#include "speech-engine/blocks/conformer/tests/reference.h"
#include "speech-engine/families/sensevoice/sanm/tests/sanm_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace transcribe::sensevoice {
namespace {

using conformer_test::Host;
using conformer_test::Rig;
using conformer_test::worst_error;
using sanm_test::LayerValues;
using sanm_test::make_values;
using sanm_test::reference_layer;
using sanm_test::Shape;

// Builds the weight tensors of one layer in rig's context, with shapes in ggml order, input width
// first. The matrix type goes only to the four projections and the fsmn type only to the taps;
// norms and biases pass no type. The fused projection is 3 * d wide, for queries, keys and values
// side by side, and the taps are {kernel, 1, d}, one row of taps per channel.
SanmLayerWeights leaves(Rig& rig, const Shape& s, const LayerValues& v, ggml_type matrix, ggml_type fsmn) {
  const std::int64_t d = s.d_model;
  SanmLayerWeights w;
  w.norm_attn_weight = rig.leaf({s.d_in}, v.norm_attn_w);
  w.norm_attn_bias = rig.leaf({s.d_in}, v.norm_attn_b);
  w.qkv_weight = rig.leaf({s.d_in, 3 * d}, v.qkv_w, matrix);
  w.qkv_bias = rig.leaf({3 * d}, v.qkv_b);
  w.out_weight = rig.leaf({d, d}, v.out_w, matrix);
  w.out_bias = rig.leaf({d}, v.out_b);
  w.fsmn_weight = rig.leaf({s.kernel, 1, d}, v.fsmn, fsmn);
  w.norm_ffn_weight = rig.leaf({d}, v.norm_ffn_w);
  w.norm_ffn_bias = rig.leaf({d}, v.norm_ffn_b);
  w.fc1_weight = rig.leaf({d, s.d_ff}, v.fc1_w, matrix);
  w.fc1_bias = rig.leaf({s.d_ff}, v.fc1_b);
  w.fc2_weight = rig.leaf({s.d_ff, d}, v.fc2_w, matrix);
  w.fc2_bias = rig.leaf({d}, v.fc2_b);
  return w;
}

// F16 values as the graph sees them.
std::vector<float> rounded(std::vector<float> v, ggml_type type) {
  // Only F16 changes values here; any other type comes back untouched, so the F32 cases compare
  // against the exact originals.
  if (type != GGML_TYPE_F16) return v;
  for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
  return v;
}

// The reference has to run on the same rounded weights as the graph. Otherwise the F16 case would
// measure the loss from storing the weights as well as the error of the computation.
LayerValues as_stored(LayerValues v, ggml_type matrix, ggml_type fsmn) {
  v.qkv_w = rounded(v.qkv_w, matrix);
  v.out_w = rounded(v.out_w, matrix);
  v.fc1_w = rounded(v.fc1_w, matrix);
  v.fc2_w = rounded(v.fc2_w, matrix);
  v.fsmn = rounded(v.fsmn, fsmn);
  return v;
}

// Runs each case through the graph and through reference_layer and compares every output element.
// The cases cover both layer kinds, flash and explicit soft-max, a single tap, and F16 weights,
// which get a looser tolerance of 3e-3 instead of 1e-4.
TEST(SanmLayer, OneUtteranceMatchesThePlainLoop) {
  struct Case {
    const char* name;
    Shape shape;
    bool first;
    bool flash;
    ggml_type matrix = GGML_TYPE_F32;
    ggml_type fsmn = GGML_TYPE_F32;
    double tolerance = 1e-4;
  };
  Shape wide;
  wide.heads = 4;
  wide.kernel = 5;
  // A regular layer adds its input to the attention output, so d_in has to equal d_model, which is
  // 16 by default. The default d_in of 12 only fits the first layer, which has no such residual.
  wide.d_in = 16;
  Shape one_tap;
  one_tap.kernel = 1;
  one_tap.d_in = 16;
  const Case cases[] = {
      {"first layer, narrower input, flash", Shape{}, true, true},
      {"first layer, soft-max", Shape{}, true, false},
      {"regular layer, four heads, five taps", wide, false, true},
      {"regular layer, soft-max", wide, false, false},
      {"one tap: memory is a per-channel scale plus V", one_tap, false, true},
      {"f16 projections and taps", wide, false, true, GGML_TYPE_F16, GGML_TYPE_F16, 3e-3},
  };
  for (const Case& c : cases) {
    const Shape& s = c.shape;
    // Eleven frames are more than the longest kernel of five, so the taps meet zero padding at
    // both ends and a full window in between.
    const std::int64_t t = 11;
    const LayerValues values = make_values(s, 21);
    const std::vector<float> input = conformer_test::random_values(static_cast<std::size_t>(s.d_in * t), 5, 2.0f);
    Rig rig;
    const SanmLayerWeights w = leaves(rig, s, values, c.matrix, c.fsmn);
    ggml_tensor* x = rig.leaf({s.d_in, t, 1}, input);
    // The config repeats sizes that the weight shapes already imply, so it is filled from the same
    // Shape to keep the two in step.
    SanmAttentionConfig config{static_cast<std::int32_t>(s.heads),
                               static_cast<std::int32_t>(s.d_model),
                               static_cast<std::int32_t>(s.kernel),
                               nullptr,
                               nullptr,
                               c.flash};
    ggml_tensor* y = c.first ? sanm_layer_first(rig.ctx(), x, w, config) : sanm_layer(rig.ctx(), x, w, config);
    ASSERT_TRUE(rig.compute({y})) << c.name;
    const Host expected =
        reference_layer(s, as_stored(values, c.matrix, c.fsmn), Host({s.d_in, t, 1, 1}, input), c.first);
    EXPECT_LE(worst_error(rig.read(y), expected.v, c.tolerance, c.tolerance), 1.0) << c.name;
  }
}

// Each utterance of a padded, masked batch must give the frames it gives alone at its true length.
// The length of 10 fills the batch, so its masks are neutral; the length of 3 is shorter than the
// five taps.
TEST(SanmLayer, MaskedBatchFramesMatchEachUtteranceAlone) {
  Shape s;
  s.d_in = 16;
  s.kernel = 5;
  const std::int64_t t = 10;
  const std::vector<std::int64_t> lengths = {10, 6, 3};
  const std::int64_t b = static_cast<std::int64_t>(lengths.size());
  const LayerValues values = make_values(s, 3);
  // Padded frames hold noise: the masks must keep it out of the valid frames.
  const std::vector<float> input = conformer_test::random_values(static_cast<std::size_t>(s.d_in * t * b), 8, 2.0f);
  std::vector<float> attn_mask, memory_mask;
  for (const std::int64_t n : lengths) {
    for (std::int64_t i = 0; i < t; ++i) {
      // The attention mask is added to the scores: 0 leaves a score alone and minus infinity turns
      // into a soft-max weight of zero. The memory mask is a factor of 1 or 0. With five taps,
      // frame 2 of the shortest utterance reaches frames 3 and 4, which are padding and must count
      // as zeros.
      attn_mask.push_back(i < n ? 0.0f : -std::numeric_limits<float>::infinity());
      memory_mask.push_back(i < n ? 1.0f : 0.0f);
    }
  }
  Rig rig;
  const SanmLayerWeights w = leaves(rig, s, values, GGML_TYPE_F32, GGML_TYPE_F32);
  ggml_tensor* x = rig.leaf({s.d_in, t, b}, input);
  ggml_tensor* am = rig.leaf({t, 1, 1, b}, attn_mask);
  ggml_tensor* mm = rig.leaf({1, t, b}, memory_mask);
  // The positional values 2, 16 and 5 are heads, d_model and kernel, and have to agree with the
  // Shape above.
  SanmAttentionConfig config{2, 16, 5, am, mm, true};  // the mask wins over flash
  ggml_tensor* y = sanm_layer(rig.ctx(), x, w, config);
  ASSERT_TRUE(rig.compute({y}));
  const std::vector<float> got = rig.read(y);
  for (std::int64_t u = 0; u < b; ++u) {
    const std::int64_t n = lengths[static_cast<std::size_t>(u)];
    const auto begin = input.begin() + u * s.d_in * t;
    const Host alone = reference_layer(s, values, Host({s.d_in, n, 1, 1}, {begin, begin + s.d_in * n}), false);
    // Only the valid frames are compared. For utterance 1 that is floats 160 up to (10 + 6) * 16 =
    // 256; the rest of its block, up to 320, is padding output.
    const std::vector<float> valid(got.begin() + u * s.d_model * t, got.begin() + (u * t + n) * s.d_model);
    EXPECT_LE(worst_error(valid, alone.v, 1e-4, 1e-4), 1.0) << "utterance " << u;
  }
}

// Without masks, a batch must not mix its utterances. The yardstick is the same graph run on one
// utterance at a time, not the reference loop, so the tolerance can be tighter at 1e-5.
TEST(SanmLayer, UnmaskedBatchEqualsItsUtterancesOneByOne) {
  Shape s;
  const std::int64_t t = 7, b = 2;
  const LayerValues values = make_values(s, 9);
  const std::vector<float> input = conformer_test::random_values(static_cast<std::size_t>(s.d_in * t * b), 4, 2.0f);
  Rig batched;
  ggml_tensor* x = batched.leaf({s.d_in, t, b}, input);
  SanmAttentionConfig config{2, 16, 3, nullptr, nullptr, true};
  ggml_tensor* y = sanm_layer_first(batched.ctx(), x, leaves(batched, s, values, GGML_TYPE_F32, GGML_TYPE_F32), config);
  ASSERT_TRUE(batched.compute({y}));
  const std::vector<float> together = batched.read(y);
  for (std::int64_t u = 0; u < b; ++u) {
    Rig one;
    const auto begin = input.begin() + u * s.d_in * t;
    ggml_tensor* xi = one.leaf({s.d_in, t, 1}, {begin, begin + s.d_in * t});
    ggml_tensor* yi = sanm_layer_first(one.ctx(), xi, leaves(one, s, values, GGML_TYPE_F32, GGML_TYPE_F32), config);
    ASSERT_TRUE(one.compute({yi}));
    // Input and output strides differ because the first layer widens 12 to 16: utterance 1 starts
    // at float 84 of the input but at float 112 of the output.
    const std::vector<float> part(together.begin() + u * s.d_model * t, together.begin() + (u + 1) * s.d_model * t);
    EXPECT_LE(worst_error(part, one.read(yi), 1e-5, 1e-5), 1.0) << "utterance " << u;
  }
}

}  // namespace
}  // namespace transcribe::sensevoice
