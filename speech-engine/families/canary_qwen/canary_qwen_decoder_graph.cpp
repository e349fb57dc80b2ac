/*
 * Describes the language model's prefill and step passes as ggml graphs; nothing is computed here,
 * so the caller fills the input tensors and computes the graph afterwards. A prefill takes the
 * whole prompt and a step takes one token per sequence, and both run the layers against a
 * key/value cache, so the prefill has to be computed before the steps that build on it. Both come
 * in a single form and a batched form with one cache sequence per utterance. A builder that
 * refuses its arguments or fails midway returns a record whose graph is null, and that is what
 * callers must test.
 */
#include "speech-engine/families/canary_qwen/canary_qwen_decoder_graph.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <string>

namespace transcribe::canary_qwen {
namespace {

// Node capacities are fixed when a graph is created, and ggml asserts when one is exceeded, so
// more layers or more operations per layer may need larger values.
constexpr std::size_t kPrefillNodes = 16384;
constexpr std::size_t kStepNodes = 8192;

// Passes null through, so a failed block can be named first and tested afterwards. ggml copies the
// name into the tensor, which is why a temporary string is enough.
ggml_tensor* named(ggml_tensor* t, const std::string& name) {
  if (t != nullptr) ggml_set_name(t, name.c_str());
  return t;
}

// Final norm and the tied head over y [H, n]: [V, n].
ggml_tensor* head(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h, ggml_tensor* y) {
  // token_embd is [H, V], so the product scores each state against all V embedding rows.
  return ggml_mul_mat(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, y, h.dec_rms_norm_eps), w.output_norm));
}

bool cache_ready(const causal_lm::KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

std::string block_name(std::int32_t i) { return "dec.block." + std::to_string(i) + ".out"; }

}  // namespace

// All four builders get their layer tensors through this mapping, so a tensor added to the layer
// record reaches the shared blocks only once it is copied here.
causal_lm::LayerWeights decoder_layer(const CanaryQwenDecLayer& l) {
  causal_lm::LayerWeights w;
  w.attn_norm = l.norm_attn;
  w.ffn_norm = l.norm_ffn;
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  w.q_norm = l.q_norm;
  w.k_norm = l.k_norm;
  w.gate_up = l.gate_up;
  w.down = l.down;
  return w;
}

causal_lm::HParams decoder_hparams(const CanaryQwenHParams& h) {
  causal_lm::HParams hp;
  hp.n_head = h.dec_n_heads;
  hp.n_head_kv = h.dec_n_kv_heads;
  hp.head_dim = h.dec_head_dim;
  hp.n_ctx_orig = h.dec_max_position_embeddings;
  hp.rms_eps = h.dec_rms_norm_eps;
  hp.rope_theta = h.dec_rope_theta;
  return hp;
}

// Checks run from the arguments to the prompt layout to the cache, and the sizes are stored before
// them, so even a refused record shows what was asked for.
CanaryQwenDecoderGraph build_decoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                           const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_audio,
                                           std::int32_t prefix_len, std::int32_t suffix_len, bool flash,
                                           bool last_only) {
  CanaryQwenDecoderGraph g;
  g.T_prompt = T_prompt;
  g.T_audio = T_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  if (ctx == nullptr || T_prompt <= 0 || T_audio < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt,
                   T_audio);
    return g;
  }
  // The three parts must cover the prompt exactly, for example 5 + 100 + 12 = 117. Starting the
  // sum in 64 bits keeps large lengths from overflowing before the comparison.
  if (prefix_len < 0 || suffix_len < 0 || std::int64_t{prefix_len} + T_audio + suffix_len != T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
                   T_audio, suffix_len, T_prompt);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
    return g;
  }
  // Each prompt position takes a cache cell, so a prompt longer than the cache cannot be stored.
  if (cache.n_ctx < T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                   cache.n_ctx);
    return g;
  }
  const std::int64_t H = h.dec_hidden_size;
  g.input_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
  // Without audio the field stays null, so the caller must not try to fill it.
  if (T_audio > 0) g.audio_in = transcribe_graph_input(ctx, GGML_TYPE_F32, H, T_audio, 1, 1, "dec.audio_in");
  g.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
  g.attn_mask = transcribe_graph_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
  // Created before the layers because each block takes the graph as an argument.
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  // The placeholders are embedded too, but only the rows around them are kept.
  ggml_tensor* x = T_audio > 0 ? causal_lm::splice_audio(ctx, e, g.audio_in, prefix_len, T_audio, suffix_len) : e;
  g.audio_injected = named(x, "dec.audio_injected");
  const causal_lm::HParams hp = decoder_hparams(h);
  const std::int32_t n_layers = h.dec_n_layers;
  for (std::int32_t i = 0; i < n_layers && x != nullptr; ++i) {
    causal_lm::PrefillOptions options;
    options.flash = flash ? 1 : 0;
    // Only the final layer may drop the earlier positions: every layer before it must hand on all
    // T_prompt states, since the next layer computes its keys and values from them.
    options.last_token_only = last_only && i == n_layers - 1 ? 1 : 0;
    options.seq = 0;
    options.n_seq = 1;
    x = causal_lm::block_prefill(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                                 T_prompt, g.attn_mask, g.positions, options);
    // With 28 layers the recorded indices are 0, 14 and 27. With a single layer only block0 is
    // set, which is why the loop over the kept tensors skips null entries.
    if (i == 0) {
      g.block0 = named(x, block_name(i));
    } else if (i == n_layers / 2) {
      g.block_mid = named(x, block_name(i));
    } else if (i == n_layers - 1) {
      g.block_last = named(x, block_name(i));
    }
  }
  if (x == nullptr) return g;
  // The same norm and product as head(), written out so that the normed state can be named and
  // kept for dumps. A change to one has to be made in the other.
  ggml_tensor* o = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
  g.out_before_head = named(o, "dec.out_before_head");
  // Without last_only the state still holds all prompt positions, and only the last one predicts
  // the next token. For T_prompt 117 the view starts 116 rows in; the copy makes it a contiguous
  // [H, 1] tensor.
  if (!last_only) o = ggml_cont(ctx, ggml_view_2d(ctx, o, H, 1, o->nb[1], o->nb[1] * (T_prompt - 1)));
  // The reshape asserts that the element count matches, so dec_vocab_size must equal the number of
  // rows in token_embd.
  g.logits = named(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, o), h.dec_vocab_size), "dec.logits_raw.gen0");
  g.logits_again = g.logits;
  transcribe_dump_keep_output(g.logits);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  for (ggml_tensor* t : {g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
    if (t == nullptr) continue;
    transcribe_dump_keep_output(t);
    ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// One graph serves many steps: its shapes depend on max_n_kv and not on the current position,
// which arrives through the position, kv_idx and mask inputs.
CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                     const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool flash) {
  CanaryQwenStepGraph g;
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
    return g;
  }
  // max_n_kv is the span of cache cells the mask covers. It may be smaller than the cache but not
  // larger, or attention would reach past its end.
  if (cache.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   cache.n_ctx);
    return g;
  }
  g.input_id = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
  g.position = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
  g.kv_idx = transcribe_graph_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  g.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    x = causal_lm::block_step(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                              max_n_kv, g.mask, g.position, g.kv_idx, flash);
  }
  if (x == nullptr) return g;
  g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, h, x), h.dec_vocab_size), "step.logits");
  g.argmax = named(ggml_argmax(ctx, g.logits), "step.argmax");
  // Both tensors are marked as outputs so that the allocator does not reuse their memory and the
  // caller can read either one after the compute.
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

CanaryQwenPrefillBatchedGraph build_prefill_batched_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                          std::int32_t T_max, std::int32_t T_audio_max,
                                                          std::int32_t n_utt, bool flash) {
  CanaryQwenPrefillBatchedGraph g;
  g.T_max = T_max;
  g.T_audio_max = T_audio_max;
  g.n_utt = n_utt;
  // The batched form accepts only flash attention, and the cache must have been made for exactly
  // n_utt sequences. T_audio_max is checked and recorded but sizes no tensor, because the audio
  // buffer spans the whole prompt.
  if (ctx == nullptr || T_max <= 0 || T_audio_max <= 0 || n_utt <= 0 || !flash || cache.k == nullptr ||
      cache.n_seq != n_utt || cache.n_ctx < T_max) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
    return g;
  }
  const std::int64_t H = h.dec_hidden_size;
  // Token rows of all utterances laid end to end: T_max 200 with 4 utterances gives 800. Widening
  // first keeps the product from overflowing 32 bits.
  const std::int64_t rows = std::int64_t{T_max} * n_utt;
  g.inputs = causal_lm::make_batched_prefill_tensors(ctx, T_max, n_utt, H);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) return g;
  // Audio tokens take the projected frames: their embedding rows are multiplied by 0, and the
  // audio buffer is 0 everywhere else.
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.inputs.token_ids, rows));
  // The lookup works on the flat row list, so the sum is folded back from [H, 800] to [H, 200, 4]
  // for the blocks.
  ggml_tensor* x =
      ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, e, g.inputs.text_mask), g.inputs.audio), H, T_max, n_utt);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                         cache, i, T_max, n_utt, g.inputs.mask, g.inputs.positions, g.inputs.cache_rows,
                                         flash);
    if (x == nullptr) return g;
  }
  // Prompts differ in length, so each utterance's final state is picked by flat row index. With
  // T_max 200, utterance 2 (counting from 0) with 150 tokens ends at row 2 * 200 + 149 = 549.
  ggml_tensor* y = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, H, rows), ggml_reshape_1d(ctx, g.inputs.last, n_utt));
  g.logits = head(ctx, w, h, ggml_reshape_2d(ctx, y, H, n_utt));
  g.argmax = ggml_argmax(ctx, g.logits);
  // Only the argmax is marked as an output here, unlike in the single step, so the logits have no
  // guarantee of surviving the compute.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

CanaryQwenStepBatchedGraph build_step_batched_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& h, const causal_lm::KvCache& cache,
                                                    std::int32_t max_n_kv, std::int32_t n_utt, bool flash) {
  CanaryQwenStepBatchedGraph g;
  g.max_n_kv = max_n_kv;
  g.n_utt = n_utt;
  // The same limits as the batched prefill, with max_n_kv in place of the prompt length, so a
  // cache accepted there fits here as long as it has max_n_kv cells.
  if (ctx == nullptr || max_n_kv <= 0 || n_utt <= 0 || !flash || cache.k == nullptr || cache.n_seq != n_utt ||
      cache.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen step(batched): invalid arg");
    return g;
  }
  g.inputs = causal_lm::make_batched_step_tensors(ctx, max_n_kv, n_utt);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.inputs.token_ids);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                      cache, i, max_n_kv, n_utt, g.inputs.masks, g.inputs.positions,
                                      g.inputs.cache_rows, flash);
    if (x == nullptr) return g;
  }
  // Each utterance contributes one token, so the states are already one column per utterance and
  // need no row selection before the head.
  g.logits = head(ctx, w, h, x);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::canary_qwen
