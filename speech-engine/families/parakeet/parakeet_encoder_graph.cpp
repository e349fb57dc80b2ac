/*
 * Builds the ggml graph that takes mel frames through the subsampling front end, the conformer
 * blocks and an optional prompt network to the encoder output. Nothing is computed here: the
 * inputs are created as named tensors and recorded in an EncoderGraph, whose owner must fill them
 * before running it. The order matters, since finish_encoder_output starts from g.final and sets
 * g.enc_out, which expand_encoder_output then uses as the root of the graph. A failed build logs
 * or passes on the error and returns an empty EncoderGraph.
 */
#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"

#include "speech-engine/blocks/conformer/conv_switches.h"
#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::parakeet {
namespace {

// A ggml graph has a fixed capacity, so the nodes and leaves of the largest encoder have to fit in
// this.
constexpr std::size_t kGraphNodes = 8192;

ggml_tensor* input_f32(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                       std::int64_t ne3) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
  if (t != nullptr) {
    ggml_set_name(t, name);
    ggml_set_input(t);
  }
  return t;
}

struct TapRecord {
  EncoderGraph* graph;
};

// Called while block 0 is being built, not while it runs. It gives the tensor a prefixed name, cut
// off at GGML_MAX_NAME, and stores the five known points in the graph; other names are only
// renamed.
void block0_tap(void* user, const char* name, ggml_tensor* tensor) {
  EncoderGraph& g = *static_cast<TapRecord*>(user)->graph;
  char full[GGML_MAX_NAME];
  std::snprintf(full, sizeof(full), "enc.block.0.%s", name);
  ggml_set_name(tensor, full);
  ggml_tensor** slot = nullptr;
  if (std::strcmp(name, "after_ff1") == 0) slot = &g.block0_after_ff1;
  if (std::strcmp(name, "after_attn") == 0) slot = &g.block0_after_attn;
  if (std::strcmp(name, "after_conv") == 0) slot = &g.block0_after_conv;
  if (std::strcmp(name, "after_ff2") == 0) slot = &g.block0_after_ff2;
  if (std::strcmp(name, "out") == 0) slot = &g.block0_out;
  if (slot != nullptr) {
    *slot = tensor;
    transcribe_dump_keep_output(tensor);
  }
}

// A null name counts as no match.
bool name_contains(const char* name, const char* part) { return name != nullptr && std::strstr(name, part) != nullptr; }

}  // namespace

conformer::ConvFlags encoder_conv_flags(const ParakeetHParams& h, const char* backend_name) {
  conformer::ConvFlags flags;
  flags.direct_pointwise = transcribe_conv_direct_pw_enabled(backend_name) ? 1 : 0;
  flags.direct_depthwise = transcribe_env_flag_pair("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  // One pair of environment switches governs both depthwise settings, but the defaults differ: the
  // direct path is on for the blocks everywhere, and for the front end everywhere except Metal.
  const bool metal = name_contains(backend_name, "Metal") || name_contains(backend_name, "metal");
  flags.pre_encode_direct_dw =
      transcribe_env_flag_pair("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
  flags.causal = h.att_context_style == kStyleChunkedLimited ? 1 : 0;
  return flags;
}

conformer::EncoderConfig encoder_block_config(const ParakeetHParams& h, conformer::ConvFlags flags,
                                              std::int32_t kv_code) {
  conformer::EncoderConfig config;
  config.d_model = h.d_model;
  config.n_head = h.n_heads;
  config.conv_kernel = h.conv_kernel;
  // 1 selects F16 and 0 selects F32; any other code leaves the choice to the conformer code.
  config.flash_kv_type = kv_code == 1 ? GGML_TYPE_F16 : kv_code == 0 ? GGML_TYPE_F32 : conformer::kFlashKvTypeAuto;
  bool flash = true;
  bool unused = true;
  transcribe_apply_flash_env(&flash, &unused);
  config.flash = flash ? 1 : 0;
  config.direct_pointwise = flags.direct_pointwise;
  config.direct_depthwise = flags.direct_depthwise;
  config.context_left = h.att_context_left;
  config.context_right = h.att_context_right;
  config.conv_pad_left = h.conv_context_left;
  config.conv_pad_right = h.conv_context_right;
  config.conv_norm_kind = h.conv_norm_is_layer_norm ? conformer::kConvNormLayerNorm : 0;
  return config;
}

// Unlimited attention needs an encoding for each offset from -(T-1) to T-1, so 100 frames give
// 199. With limits on both sides only the window counts: 128 left and 128 right give 257. Chunked
// attention uses the full range, as its mask spans T by T, and a negative context means no limit.
std::int64_t positional_length(const ParakeetHParams& h, std::int64_t n_enc_frames, bool chunked) {
  if (chunked || h.att_context_left < 0 || h.att_context_right < 0) {
    return 2 * n_enc_frames - 1;
  }
  return static_cast<std::int64_t>(h.att_context_left) + h.att_context_right + 1;
}

std::int64_t subsampled_frames(std::int64_t n_mel_frames, bool causal) { return subsampled_mels(n_mel_frames, causal); }

// Chains the layers, each one taking the previous output. per_layer may adjust the configuration,
// but it gets a fresh copy of `base` each time, so a change does not leak into later layers. Null
// means that a block failed to build.
ggml_tensor* run_encoder_blocks(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positional,
                                const ParakeetTensors& tensors, const ParakeetHParams& h,
                                const conformer::EncoderConfig& base, bool taps, EncoderGraph& g,
                                const std::function<void(std::int32_t, conformer::EncoderConfig&)>& per_layer) {
  TapRecord record{&g};
  const conformer::Taps block0{&block0_tap, &record};
  g.mid_index = h.n_layers / 2;
  g.last_index = h.n_layers - 1;
  g.layer_outs.clear();
  for (std::int32_t i = 0; i < h.n_layers; ++i) {
    conformer::EncoderConfig config = base;
    if (per_layer) per_layer(i, config);
    const conformer::LayerWeights weights =
        to_conformer_layer(tensors.layers[static_cast<std::size_t>(i)], h.conv_norm_is_layer_norm);
    x = conformer::block(ctx, x, positional, weights, config, taps && i == 0 ? &block0 : nullptr);
    if (x == nullptr) {
      return nullptr;
    }
    g.layer_outs.push_back(x);
    // Layer 0 is skipped, being covered by its own taps. When the middle and last layers coincide,
    // only mid_out is set: two layers give mid_index = 1 and last_index = 1.
    if (i >= 1 && (i == g.mid_index || i == g.last_index)) {
      (i == g.mid_index ? g.mid_out : g.last_out) = x;
      transcribe_dump_keep_output(x);
    }
  }
  return x;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetTensors& tensors, const ParakeetHParams& h,
                                 std::int32_t n_mel_frames, std::int32_t kv_code, const char* backend_name,
                                 const RcWindow* window, std::int32_t batch, bool padded) {
  const std::int32_t b = batch < 1 ? 1 : batch;
  const conformer::ConvFlags flags = encoder_conv_flags(h, backend_name);
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return {};
  }
  if (h.subsampling_factor != 8) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   h.subsampling_factor);
    return {};
  }
  // The front end also shrinks the mel axis, so the bins must divide evenly: 80 passes, 84 does
  // not.
  if (h.num_mels <= 0 || h.num_mels % 8 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                   h.num_mels, h.subsampling_factor);
    return {};
  }
  EncoderGraph g;
  g.mel_in = input_f32(ctx, "mel.in", n_mel_frames, h.num_mels, 1, b);
  if (g.mel_in == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return {};
  }
  transcribe_dump_keep_output(g.mel_in);
  // Padding masks only matter when clips of different length share a batch; a single clip goes
  // without them.
  const bool masked_batch = padded && b > 1;
  ggml_tensor* x = conformer::pre_encode(ctx, tensors.pre_encode, g.mel_in, flags, "enc.pre_encode", "parakeet",
                                         masked_batch ? &g.valid_masks : nullptr);
  if (x == nullptr) {
    return {};
  }
  g.pre_encode_out = x;
  transcribe_dump_keep_output(x);
  if (h.xscaling) {
    // The factor is the square root of the model width, so 32 for d_model = 1024.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(h.d_model)));
    ggml_set_name(x, "enc.pre_encode.xscaled");
  }
  if (h.n_layers > 0) {
    // The frame count is read from the front end's actual output, so the inputs sized by it can
    // only be created after pre_encode.
    const std::int64_t t_enc = x->ne[1];
    const bool chunked = h.att_context_style == kStyleChunkedLimited ||
                         (h.att_context_style == kStyleChunkedLimitedWithRc && window != nullptr);
    g.pos_emb = input_f32(ctx, "pos_emb.in", h.d_model, positional_length(h, t_enc, chunked), 1, 1);
    conformer::EncoderConfig config = encoder_block_config(h, flags, kv_code);
    if (chunked) {
      g.chunked_mask = input_f32(ctx, "attn.chunked_mask.in", t_enc, t_enc, 1, 1);
      config.attention_kind = conformer::kAttentionChunked;
      config.mask_a = g.chunked_mask;
    }
    // A mask is added only if the window ends before the last frame; a negative value or one equal
    // to t_enc needs none.
    if (window != nullptr && window->valid >= 0 && window->valid < t_enc) {
      g.conv_pad_mask = input_f32(ctx, "conv.pad_mask.in", t_enc, 1, 1, 1);
    }
    if (masked_batch) {
      g.attn_pad_mask = input_f32(ctx, "attn.pad_mask.in", t_enc, 1, 1, b);
      // The batch axis sits in a different dimension for each mask: fourth for attention, third
      // for convolution. This tensor also takes the place of a window mask created above.
      g.conv_pad_mask = input_f32(ctx, "conv.pad_mask.batch.in", t_enc, 1, b, 1);
      config.mask_b = g.attn_pad_mask;
    }
    config.conv_pad_mask = g.conv_pad_mask;
    x = run_encoder_blocks(ctx, x, g.pos_emb, tensors, h, config, true, g, {});
    if (x == nullptr) {
      return {};
    }
  }
  // With no layers, this is still the front end's output, scaled or not.
  ggml_set_name(x, "enc.final");
  transcribe_dump_keep_output(x);
  g.final = x;
  if (!finish_encoder_output(ctx, tensors, h, b, g)) {
    return {};
  }
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return {};
  }
  expand_encoder_output(g);
  return g;
}

bool finish_encoder_output(ggml_context* ctx, const ParakeetTensors& tensors, const ParakeetHParams& h,
                           std::int32_t batch, EncoderGraph& g) {
  ggml_tensor* x = g.final;
  if (h.prompt_enabled) {
    // Here the encoder output becomes an intermediate, and without this mark ggml could reuse its
    // memory for later nodes.
    ggml_set_output(x);
    g.prompt_one_hot = input_f32(ctx, "prompt.one_hot.in", h.num_prompts, x->ne[1], batch, 1);
    if (g.prompt_one_hot == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
      return false;
    }
    // Joins along the feature axis, so each frame grows from d_model to d_model + num_prompts
    // values: 1024 and 128 give 1152. The first prompt weight must accept that width, and the
    // one-hot input must be filled for every frame and batch entry.
    ggml_tensor* joined = ggml_concat(ctx, x, g.prompt_one_hot, 0);
    ggml_tensor* hidden =
        ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, tensors.prompt_mlp0_weight, joined), tensors.prompt_mlp0_bias));
    x = ggml_add(ctx, ggml_mul_mat(ctx, tensors.prompt_mlp2_weight, hidden), tensors.prompt_mlp2_bias);
    ggml_set_name(x, "enc.prompted");
    transcribe_dump_keep_output(x);
    g.prompted = x;
  }
  ggml_set_output(x);
  g.enc_out = x;
  return true;
}

void expand_encoder_output(EncoderGraph& g) {
  ggml_build_forward_expand(g.graph, g.enc_out);
  if (g.prompted != nullptr) {
    ggml_build_forward_expand(g.graph, g.final);
  }
}

}  // namespace transcribe::parakeet
