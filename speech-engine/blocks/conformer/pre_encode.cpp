/*
 * Builds the graph nodes of the subsampling front; the values are computed later, when the graph
 * is run. The mel input is turned so that frequency is the fastest axis, passes one full
 * convolution and two depthwise plus pointwise pairs, and is then flattened to one row per frame
 * and projected. Missing weights are refused before the first node is made, but the projection's
 * width can be checked only after the last stage, when the remaining frequency count is known.
 */
#include "speech-engine/blocks/conformer/pre_encode.h"

#include "speech-engine/blocks/conformer/detail/graph_helpers.h"
#include "speech-engine/core/log/engine_log.h"

#include <cstdio>

namespace transcribe::conformer {
namespace {

// Names a step "<prefix>.<step>" when the family gave a prefix.
class StepNamer {
 public:
  explicit StepNamer(const char* prefix) : prefix_(prefix) {}

  // Returns its argument, so a step can be named inside the expression that builds it. snprintf
  // cuts a name that does not fit GGML_MAX_NAME.
  ggml_tensor* operator()(ggml_tensor* t, const char* step) const {
    if (prefix_ != nullptr) {
      char name[GGML_MAX_NAME];
      std::snprintf(name, sizeof(name), "%s.%s", prefix_, step);
      ggml_set_name(t, name);
    }
    return t;
  }

 private:
  const char* prefix_;
};

ggml_tensor* zeros(ggml_context* ctx, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2, std::int64_t ne3) {
  return ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3), 0.0f);
}

// Causal stages see 2 zero rows before and 1 after, in frequency and in time.
ggml_tensor* pad_causal(ggml_context* ctx, ggml_tensor* x) {
  const std::int64_t c = x->ne[2];
  const std::int64_t n = x->ne[3];
  x = ggml_concat(ctx, zeros(ctx, 2, x->ne[1], c, n), x, 0);
  x = ggml_concat(ctx, x, zeros(ctx, 1, x->ne[1], c, n), 0);
  // Comes after the frequency padding because the zero rows must be as wide as the widened x: 80
  // bins by 100 frames become 83 by 100, then 83 by 103, and a 3 x 3 kernel with stride 2 leaves
  // 41 by 51.
  x = ggml_concat(ctx, zeros(ctx, x->ne[0], 2, c, n), x, 1);
  return ggml_concat(ctx, x, zeros(ctx, x->ne[0], 1, c, n), 1);
}

ggml_tensor* add_conv2d_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  if (bias == nullptr) {
    return x;
  }
  // Seen as [1, 1, C, 1], the bias adds one value per channel across frequency, time and batch.
  return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
}

ggml_tensor* depthwise3x3(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int pad, bool direct) {
  const std::int64_t c = x->ne[2];
  if (direct) {
    ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, ggml_reshape_4d(ctx, k, 3, 3, 1, c), x, 2, 2, pad, pad, 1, 1);
  }
  // im2col gathers in the kernel's element type, then one product per channel.
  return ggml_conv_2d_dw(ctx, ggml_reshape_4d(ctx, kernel, 3, 3, 1, c), x, 2, 2, pad, pad, 1, 1);
}

// Zeroing the padding frames keeps what the convolution and its bias left there from reaching real
// frames through the next stage. The mask's length is that of x after the stage's stride; `stage`
// must be 0 to 2, as it indexes both arrays.
ggml_tensor* apply_valid_mask(ggml_context* ctx, ggml_tensor* x, PreEncodeValidMasks* masks, int stage) {
  if (masks == nullptr) {
    return x;
  }
  static constexpr const char* kNames[3] = {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2",
                                            "pre_encode.valid_mask.s3"};
  ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
  ggml_set_name(mask, kNames[stage]);
  ggml_set_input(mask);
  masks->stage[static_cast<std::size_t>(stage)] = mask;
  return ggml_mul(ctx, x, mask);
}

const char* missing_weight(const PreEncodeWeights& w) {
  if (w.conv0_weight == nullptr) return "conv.0.weight";
  if (w.conv2_weight == nullptr) return "conv.2.weight";
  if (w.conv3_weight == nullptr) return "conv.3.weight";
  if (w.conv5_weight == nullptr) return "conv.5.weight";
  if (w.conv6_weight == nullptr) return "conv.6.weight";
  if (w.out_weight == nullptr) return "out.weight";
  return nullptr;
}

}  // namespace

ggml_tensor* pre_encode(ggml_context* ctx, const PreEncodeWeights& weights, ggml_tensor* mel, ConvFlags flags,
                        const char* prefix, const char* encoder_name, PreEncodeValidMasks* masks) {
  const char* encoder = encoder_name != nullptr ? encoder_name : "conformer";
  if (ctx == nullptr || mel == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode: null context or mel input", encoder);
    return nullptr;
  }
  if (const char* missing = missing_weight(weights)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode: missing weight %s", encoder, missing);
    return nullptr;
  }
  // Drops pointers from an earlier graph, so a reused struct does not hand them back as this
  // graph's masks.
  if (masks != nullptr) {
    masks->stage = {};
  }
  const StepNamer name(prefix);
  const bool causal = flags.causal != 0;
  const bool direct_dw = flags.pre_encode_direct_dw != 0;
  // In the causal case pad_causal has already added the border; padding here as well would widen x
  // twice.
  const int pad = causal ? 0 : 1;

  // Frequency fastest, time second: [n_mels, T, 1, N].
  ggml_tensor* x = name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");

  if (causal) x = pad_causal(ctx, x);
  x = name(add_conv2d_bias(ctx, ggml_conv_2d(ctx, weights.conv0_weight, x, 2, 2, pad, pad, 1, 1), weights.conv0_bias),
           "conv0");
  x = name(ggml_relu(ctx, x), "relu0");
  x = apply_valid_mask(ctx, x, masks, 0);

  struct Stage {
    ggml_tensor* dw_weight;
    ggml_tensor* dw_bias;
    ggml_tensor* pw_weight;
    ggml_tensor* pw_bias;
    const char* dw_name;
    const char* pw_name;
    const char* relu_name;
  };
  const Stage stages[2] = {
      {weights.conv2_weight, weights.conv2_bias, weights.conv3_weight, weights.conv3_bias, "conv2", "conv3", "relu3"},
      {weights.conv5_weight, weights.conv5_bias, weights.conv6_weight, weights.conv6_bias, "conv5", "conv6", "relu6"},
  };
  for (int s = 0; s < 2; ++s) {
    const Stage& st = stages[s];
    if (causal) x = pad_causal(ctx, x);
    x = name(add_conv2d_bias(ctx, depthwise3x3(ctx, st.dw_weight, x, pad, direct_dw), st.dw_bias), st.dw_name);
    x = name(add_conv2d_bias(ctx, ggml_conv_2d(ctx, st.pw_weight, x, 1, 1, 0, 0, 1, 1), st.pw_bias), st.pw_name);
    x = name(ggml_relu(ctx, x), st.relu_name);
    x = apply_valid_mask(ctx, x, masks, s + 1);
  }

  // [F', T', C, N] -> one feature row per frame, feature index = channel * F' + frequency.
  const std::int64_t f = x->ne[0];
  const std::int64_t t = x->ne[1];
  const std::int64_t c = x->ne[2];
  const std::int64_t n = x->ne[3];
  // ggml_mul_mat would abort on a mismatch, so it is turned into a null result here. 80 bins
  // shrink to 40, 20, 10 with symmetric padding but to 41, 21, 11 with causal padding, so with 256
  // channels the weight must take 2560 or 2816 values.
  if (weights.out_weight->ne[0] != f * c) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                   encoder, static_cast<long long>(f * c), static_cast<long long>(weights.out_weight->ne[0]));
    if (masks != nullptr) {
      masks->stage = {};
    }
    return nullptr;
  }
  // Puts channels next to frequency, [F', C, T', N], so that the reshape can merge the two; it
  // needs contiguous memory, hence the ggml_cont between.
  x = name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");
  x = name(ggml_cont(ctx, x), "flat_pre");
  x = name(ggml_reshape_3d(ctx, x, f * c, t, n), "flat");
  x = name(ggml_mul_mat(ctx, weights.out_weight, x), "linear");
  // Without a bias the returned tensor keeps the name of the "linear" step, and no step is named
  // "out".
  if (weights.out_bias != nullptr) {
    x = name(ggml_add(ctx, x, weights.out_bias), "out");
  }
  return x;
}

}  // namespace transcribe::conformer
