/*
 * Lays out the encoder as ggml tensors without computing anything. Input tensors come first, then
 * the query embeddings are joined in front of the features, scaled and given positions, and the
 * result passes through the first layer, two stacks with a norm after each, and the CTC head. A
 * null from a layer is carried past the remaining steps to one check, which logs and returns the
 * record without output or graph. Intermediate tensors are named and recorded on the way so a dump
 * can find them.
 */
#include "speech-engine/families/sensevoice/sensevoice_encoder_graph.h"

#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/sensevoice/sanm/sanm_layer.h"

#include <cmath>
#include <string>
#include <vector>

namespace transcribe::sensevoice {
namespace {

// Passes null through, so a layer's result can be wrapped without testing it first.
ggml_tensor* named(ggml_tensor* t, const char* name) {
  if (t != nullptr) {
    ggml_set_name(t, name);
    transcribe_dump_keep_output(t);
  }
  return t;
}

// The input flag tells the ggml allocator that the tensor is filled from outside before the graph
// runs.
ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Positions in a stack whose outputs are kept for the record; an entry stays null when the stack
// has no such layer.
struct StackTaps {
  ggml_tensor* first = nullptr;
  ggml_tensor* mid = nullptr;
  ggml_tensor* last = nullptr;
};

// Runs the layers over x, naming layer 0's output and those of the middle (count / 2) and last
// layers "<prefix>.<index>.out". Null when a layer could not be built.
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<SanmLayerWeights>& layers,
                       const SanmAttentionConfig& config, const char* prefix, StackTaps& taps) {
  // An empty stack hands x back unchanged and leaves the taps null.
  const std::int32_t count = static_cast<std::int32_t>(layers.size());
  for (std::int32_t i = 0; i < count && x != nullptr; ++i) {
    x = sanm_layer(ctx, x, layers[static_cast<std::size_t>(i)], config);
    if (x == nullptr) break;
    const std::string name = std::string(prefix) + "." + std::to_string(i) + ".out";
    // The tests are exclusive and the first match wins. Five layers tap 0, 2 and 4; with two
    // layers, index 1 counts as the middle and last stays null; a single layer sets only first.
    if (i == 0) {
      taps.first = named(x, name.c_str());
    } else if (i == count / 2) {
      taps.mid = named(x, name.c_str());
    } else if (i == count - 1) {
      taps.last = named(x, name.c_str());
    }
  }
  return x;
}

}  // namespace

SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& h,
                                           std::int32_t n_lfr_frames, std::int32_t n_batch, bool padding_masks) {
  SenseVoiceEncoderGraph g;
  if (ctx == nullptr || n_lfr_frames <= 0 || n_batch <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                   static_cast<void*>(ctx), n_lfr_frames, n_batch);
    return g;
  }
  const std::int64_t d = h.d_input;
  const std::int64_t t = n_lfr_frames;
  const std::int64_t b = n_batch;
  // The query frames take part in attention and memory like any other frame, so masks and
  // positions are sized for them too: 100 feature frames need 104.
  const std::int64_t tq = t + kPrefixFrames;
  const bool masks = padding_masks && n_batch > 1;

  SanmAttentionConfig config;
  config.n_heads = h.n_heads;
  config.d_model = h.d_model;
  config.kernel_size = h.kernel_size;
  // Masked batches take the explicit soft-max path, unmasked ones flash attention.
  config.use_flash = !masks;

  g.features = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t, b), "frontend.in");
  named(g.features, "frontend.fbank.lfr.cmvn.out");
  if (masks) {
    g.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, tq, 1, 1, b), "batch.attn_pad_mask");
    g.conv_pad_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, tq, b), "batch.conv_pad_mask");
    config.attention_mask = g.attn_pad_mask;
    config.memory_mask = g.conv_pad_mask;
  }
  g.lid_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
  g.event_emo_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
  g.textnorm_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
  // One table without a batch dimension; the addition below broadcasts it over all utterances.
  g.positions = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, tq), "pe.in");

  // The lookups yield one, two and one rows of width D, which together make the kPrefixFrames
  // query frames.
  g.lid_emb = named(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  g.event_emo_emb = named(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  g.textnorm_emb = named(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
  ggml_tensor* x = nullptr;
  if (b == 1) {
    x = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1),
                    ggml_concat(ctx, g.textnorm_emb, g.features, 1), 1);
  } else {
    // Concatenation along time needs equal batch sizes, so the queries are repeated b times. Every
    // utterance of a batch therefore shares the same language and text normalisation query.
    ggml_tensor* queries = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    x = ggml_concat(ctx, ggml_repeat_4d(ctx, queries, d, kPrefixFrames, b, 1), g.features, 1);
  }
  g.with_prefix = named(x, "enc.input.with_prefix");
  // Queries and features are scaled, the positions are not, so the scaling has to come before the
  // addition. A d_model of 16 would give a factor of 4.
  x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(h.d_model))), g.positions);
  g.embed_out = named(x, "enc.embed.out");

  // This layer takes the width from d_input to d_model; the stacks after it keep d_model, as their
  // residuals require.
  x = sanm_layer_first(ctx, x, w.encoders0, config);
  g.encoders0_out = named(x, "enc.encoders0.0.out");
  StackTaps main_taps, tp_taps;
  if (x != nullptr) x = run_stack(ctx, x, w.encoders, config, "enc.encoders", main_taps);
  if (x != nullptr) x = named(layer_norm(ctx, x, w.after_norm_weight, w.after_norm_bias), "enc.after_norm.out");
  g.after_norm_out = x;
  if (x != nullptr) x = run_stack(ctx, x, w.tp_encoders, config, "enc.tp_encoders", tp_taps);
  if (x != nullptr) x = named(layer_norm(ctx, x, w.tp_norm_weight, w.tp_norm_bias), "enc.tp_norm.out");
  g.tp_norm_out = x;
  g.encoders_first_out = main_taps.first;
  g.encoders_mid_out = main_taps.mid;
  g.encoders_last_out = main_taps.last;
  g.tp_first_out = tp_taps.first;
  g.tp_mid_out = tp_taps.mid;
  g.tp_last_out = tp_taps.last;
  if (x == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: a SAN-M layer could not be built");
    return g;
  }

  ggml_tensor* logits = ggml_mul_mat(ctx, w.ctc_weight, x);
  // Asks for single precision in the product, since F16 weights may otherwise let a backend
  // accumulate in half precision.
  if (w.ctc_weight->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
  g.logits = named(ggml_add(ctx, logits, w.ctc_bias), "ctc.logits.raw");
  // ggml's soft-max runs over the first dimension, here the vocabulary, so each frame is
  // normalised on its own.
  ggml_tensor* log_probs = ggml_log(ctx, ggml_soft_max(ctx, g.logits));
  ggml_set_name(log_probs, "ctc.log_probs");
  // The output flag keeps the allocator from reusing this buffer for another tensor.
  ggml_set_output(log_probs);
  g.output = log_probs;

  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Walks back from log_probs through its sources, so only tensors it depends on enter the graph.
  ggml_build_forward_expand(g.graph, log_probs);
  return g;
}

}  // namespace transcribe::sensevoice
