/*
 * Builds four ggml graphs for one decoder: prompt prefill and single-token step, each for one
 * sequence or for a batch. All follow the same path: look up embeddings, scale them, run the
 * layers against the shared key/value cache, then normalise, project to the vocabulary and scale
 * the logits. A prefill has to be computed before the steps that continue it, since a step attends
 * to what the cache already holds. Builders report failure through a null graph member, which is
 * assigned last; other members may already be set by then, so callers must test graph.
 */
#include "speech-engine/families/granite/granite_decoder_graph.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <string>

namespace transcribe::granite {
namespace {

// Node capacities handed to ggml_new_graph_custom. ggml aborts when a graph outgrows its capacity,
// so adding layers or more nodes per layer has to stay within these.
constexpr std::size_t kPrefillNodes = 16384;
constexpr std::size_t kStepNodes = 8192;

// A scaling of 8 gives a factor of 0.125; zero or a negative value means no scaling and avoids a
// division by zero.
float logits_factor(const GraniteHParams& h) { return h.logits_scaling > 0.0f ? 1.0f / h.logits_scaling : 1.0f; }

// Final norm, head and the logits scaling over y [D, n]: [V, n].
ggml_tensor* head(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h, ggml_tensor* y) {
  ggml_tensor* normed = ggml_mul(ctx, ggml_rms_norm(ctx, y, h.dec_rms_norm_eps), w.output_norm);
  return ggml_scale(ctx, ggml_mul_mat(ctx, head_matrix(w), normed), logits_factor(h));
}

bool cache_ready(const causal_lm::KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

}  // namespace

// All four builders map their layers through this function, so a weight assigned here reaches
// prefill and step alike and the two cannot drift apart.
causal_lm::LayerWeights decoder_layer(const GraniteDecoderLayer& l) {
  causal_lm::LayerWeights w;
  w.attn_norm = l.norm_attn;
  w.ffn_norm = l.norm_ffn;
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  w.gate_up = l.gate_up;
  w.down = l.down;
  return w;
}

// The attention and residual multipliers travel to the shared blocks in this record. The embedding
// multiplier and the logits scaling are not part of it; the builders apply those themselves before
// the first layer and after the last.
causal_lm::HParams decoder_config(const GraniteHParams& h) {
  causal_lm::HParams hp;
  hp.n_head = h.dec_n_heads;
  hp.n_head_kv = h.dec_n_kv_heads;
  hp.head_dim = h.dec_head_dim;
  hp.n_ctx_orig = h.max_position_embeddings;
  hp.rms_eps = h.dec_rms_norm_eps;
  hp.rope_theta = h.dec_rope_theta;
  hp.attn_scale = h.attention_multiplier;
  hp.residual_scale = h.residual_multiplier;
  return hp;
}

// Checks run before any tensor is created, while the counts are stored first, so even a rejected
// call returns the sizes it was asked for.
GraniteDecoderGraph decoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                            const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t n_audio,
                            std::int32_t prefix, std::int32_t suffix, bool flash) {
  GraniteDecoderGraph g;
  g.T_prompt = T_prompt;
  g.n_audio = n_audio;
  g.prefix = prefix;
  g.suffix = suffix;
  if (ctx == nullptr || T_prompt < 1 || n_audio < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T_prompt, n_audio);
    return g;
  }
  // The three parts must tile the prompt exactly: prefix 5, audio 100 and suffix 12 require
  // T_prompt = 117. The sum is taken in 64 bits so that large counts cannot wrap around to a
  // matching value.
  if (prefix < 0 || suffix < 0 || std::int64_t{prefix} + n_audio + suffix != T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix,
                   n_audio, suffix, T_prompt);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: kv_cache not initialized");
    return g;
  }
  // Prefill needs one cache slot per prompt position, so a prompt longer than the cache is refused
  // here.
  if (cache.n_ctx < T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                   cache.n_ctx);
    return g;
  }
  const std::int64_t D = h.dec_hidden;
  g.input_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
  g.audio = transcribe_graph_input(ctx, GGML_TYPE_F32, D, n_audio, 1, 1, "dec.audio_features");
  g.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
  g.attn_mask = transcribe_graph_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
    return g;
  }
  // Every prompt position is looked up, the audio gap included, so the ids placed in the gap must
  // still be valid rows of the embedding table even though audio takes their place.
  g.token_emb = transcribe_dump_tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = causal_lm::splice_audio(ctx, g.token_emb, g.audio, prefix, n_audio, suffix);
  g.audio_injected = transcribe_dump_tap(x, "dec.audio_injected");
  if (x == nullptr) return g;
  // Scaling follows the splice, so audio features are multiplied by the same factor as token
  // embeddings and must be supplied unscaled.
  x = ggml_scale(ctx, x, h.embedding_multiplier);
  const causal_lm::HParams hp = decoder_config(h);
  const std::int32_t L = h.dec_n_layers;
  for (std::int32_t i = 0; i < L && x != nullptr; ++i) {
    causal_lm::PrefillOptions options;
    options.flash = flash ? 1 : 0;
    x = causal_lm::block_prefill(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                                 T_prompt, g.attn_mask, g.positions, options);
    const std::string name = "dec.block." + std::to_string(i) + ".out";
    // The first match wins. With 40 layers the taps are 0, 20 and 39; with 2 layers, layer 1
    // counts as the middle and block_last stays null; with 1 layer only block0 is set. Readers of
    // these members must accept null.
    if (i == 0) {
      g.block0 = transcribe_dump_tap(x, name);
    } else if (i == L / 2) {
      g.block_mid = transcribe_dump_tap(x, name);
    } else if (i == L - 1) {
      g.block_last = transcribe_dump_tap(x, name);
    }
  }
  if (x == nullptr) return g;
  // The steps of head are written out here because out_before_head exposes the normalised states
  // of all positions, while only one position goes on to the vocabulary product.
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
  g.out_before_head = transcribe_dump_tap(y, "dec.out_before_head");
  // The offset skips T_prompt - 1 rows, leaving the last position, the one that predicts the next
  // token. Cutting before the product avoids computing logits for the whole prompt.
  ggml_tensor* last =
      ggml_cont(ctx, ggml_view_2d(ctx, y, D, 1, y->nb[1], y->nb[1] * static_cast<std::size_t>(T_prompt - 1)));
  ggml_tensor* logits = ggml_scale(ctx, ggml_mul_mat(ctx, head_matrix(w), last), logits_factor(h));
  g.logits = transcribe_dump_tap(ggml_reshape_1d(ctx, logits, h.vocab_size), "dec.logits_raw");
  // Marking the tensor as an output stops the graph allocator from reusing its memory before the
  // caller reads it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Expanding the taps puts any that the logits do not depend on into the graph as well; nodes
  // already visited are not added twice. Null entries come from the layer choice above.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// Token, position and cache slot are inputs rather than constants, so nothing in the graph is tied
// to one particular token. Only the width n_kv is fixed, and it bounds the cache slots the mask
// can address.
GraniteStepGraph step(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                      const causal_lm::KvCache& cache, std::int32_t n_kv, bool flash) {
  GraniteStepGraph g;
  g.n_kv = n_kv;
  if (ctx == nullptr || n_kv < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: kv_cache not initialized");
    return g;
  }
  if (cache.n_ctx < n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  g.input_id = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
  g.position = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
  g.kv_idx = transcribe_graph_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  g.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, n_kv, 1, 1, 1, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: ggml_new_graph_custom failed");
    return g;
  }
  // The same multiplier as in prefill; a different one would put new tokens on another scale than
  // the states already cached.
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), h.embedding_multiplier);
  const causal_lm::HParams hp = decoder_config(h);
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    x = causal_lm::block_step(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                              n_kv, g.mask, g.position, g.kv_idx, flash);
  }
  if (x == nullptr) return g;
  // The head yields [V, 1]; flattening it gives the caller a plain vector and requires the head
  // matrix to have exactly vocab_size rows.
  g.logits = transcribe_name_tensor(ggml_reshape_1d(ctx, head(ctx, w, h, x), h.vocab_size), "step.logits");
  ggml_set_output(g.logits);
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  // Logits and argmax are both outputs, so a caller can take the greedy token directly or read the
  // full scores from the same run.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

GranitePrefillBatchGraph prefill_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                                         const causal_lm::KvCache& cache, std::int32_t T_max, std::int32_t n_audio_max,
                                         std::int32_t n_batch, bool flash) {
  GranitePrefillBatchGraph g;
  g.T_max = T_max;
  g.n_audio_max = n_audio_max;
  g.n_batch = n_batch;
  // The cache must hold exactly one sequence per utterance, and the batched blocks are built with
  // flash attention only, so flash = false is refused instead of being ignored. n_audio_max is
  // recorded in the result and does not shape any tensor here.
  if (ctx == nullptr || T_max < 1 || n_audio_max < 1 || n_batch < 1 || !flash || cache.k == nullptr ||
      cache.n_seq != n_batch || cache.n_ctx < T_max) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): invalid arg");
    return g;
  }
  const std::int64_t D = h.dec_hidden;
  const std::int64_t rows = std::int64_t{T_max} * n_batch;
  g.inputs = causal_lm::make_batched_prefill_tensors(ctx, T_max, n_batch, D);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) return g;
  // Ids of all utterances are flattened for a single lookup: T_max = 120 and 4 utterances give 480
  // rows, which become [D, 120, 4] again below.
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.inputs.token_ids, rows));
  // Audio is placed by arithmetic because one prefix and suffix cannot describe utterances of
  // different layout. Where text_mask is 0 the token embedding vanishes and only the audio row
  // remains; where it is 1 the audio row has to be zero to leave the text unchanged.
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, emb, g.inputs.text_mask), g.inputs.audio);
  x = ggml_scale(ctx, ggml_reshape_3d(ctx, x, D, T_max, n_batch), h.embedding_multiplier);
  const causal_lm::HParams hp = decoder_config(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                         cache, i, T_max, n_batch, g.inputs.mask, g.inputs.positions,
                                         g.inputs.cache_rows, true);
    if (x == nullptr) return g;
  }
  // Shorter prompts end before T_max - 1, so the final state is gathered by index for each
  // utterance instead of being cut at one common offset. Only these n_batch rows pass through the
  // head.
  ggml_tensor* y = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.inputs.last), D, n_batch);
  g.logits = head(ctx, w, h, y);
  g.argmax = ggml_argmax(ctx, g.logits);
  // Argmax runs over the vocabulary axis and gives one token per utterance. It is the tensor
  // marked as an output here, so its memory is kept until the run ends.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Advances all n_batch sequences by one token each. The sequences share the width n_kv but have
// their own positions, masks and cache rows in the inputs, so they may stand at different lengths.
GraniteStepBatchGraph step_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& h,
                                   const causal_lm::KvCache& cache, std::int32_t n_kv, std::int32_t n_batch,
                                   bool flash) {
  GraniteStepBatchGraph g;
  g.n_kv = n_kv;
  g.n_batch = n_batch;
  if (ctx == nullptr || n_kv < 1 || n_batch < 1 || !flash || cache.k == nullptr || cache.n_seq != n_batch ||
      cache.n_ctx < n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step(batched): invalid arg");
    return g;
  }
  g.inputs = causal_lm::make_batched_step_tensors(ctx, n_kv, n_batch);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) return g;
  // One id per utterance gives [D, n_batch], so the head can treat the batch like a run of
  // positions and return [V, n_batch].
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.inputs.token_ids), h.embedding_multiplier);
  const causal_lm::HParams hp = decoder_config(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                      cache, i, n_kv, n_batch, g.inputs.masks, g.inputs.positions, g.inputs.cache_rows,
                                      true);
    // A layer that could not be built ends construction here with graph still null, so a partly
    // built graph is not handed out as usable.
    if (x == nullptr) return g;
  }
  g.logits = head(ctx, w, h, x);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite
