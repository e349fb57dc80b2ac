/*
 * Builds ggml graphs that run the text decoder over a prompt holding audio embeddings, then one
 * token at a time, for one utterance or a batch. Each builder checks its arguments and the cache,
 * creates named input tensors, looks up token embeddings, threads them through the shared
 * causal_lm blocks and ends with the norm and tied head. Nothing is computed here: the caller
 * allocates, fills the inputs and runs the graph. A prefill has to run before the steps, because
 * they attend to the keys and values it left in the cache. A builder that fails returns its struct
 * with a null graph, possibly with some inputs already set, so graph is the field to test.
 */
#include "speech-engine/families/qwen3_asr/qwen3_asr_decoder_graph.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <string>

namespace transcribe::qwen3_asr {
namespace {

// Node capacities handed to ggml_new_graph_custom. ggml aborts when a graph outgrows its capacity,
// so more layers or more operations per layer must still fit.
constexpr std::size_t kPrefillNodes = 16384;
constexpr std::size_t kStepNodes = 8192;

// Final norm and the tied head over y [H, n]: [vocab, n].
ggml_tensor* head(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h, ggml_tensor* y) {
  // ggml_rms_norm has no learned part, so output_norm supplies the scale. The product with
  // token_embd then scores a row against each vocabulary entry, which is why no separate output
  // matrix is needed.
  return ggml_mul_mat(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, y, h.dec_rms_norm_eps), w.output_norm));
}

bool cache_ready(const causal_lm::KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

}  // namespace

// Maps the family's tensor names onto the shared record that the causal_lm blocks take. Fields not
// assigned here keep the defaults of LayerWeights.
causal_lm::LayerWeights decoder_layer(const QwenAsrDecLayer& l) {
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

// All four builders take their hyperparameters from here, so a step uses the same head sizes and
// rotary base as the prefill whose cache it reads. If the two differed, new queries would not
// match the cached keys.
causal_lm::HParams decoder_hparams(const QwenAsrHParams& h) {
  causal_lm::HParams hp;
  hp.n_head = h.dec_n_heads;
  hp.n_head_kv = h.dec_n_kv_heads;
  hp.head_dim = h.dec_head_dim;
  hp.n_ctx_orig = h.max_position_embeddings;
  hp.rms_eps = h.dec_rms_norm_eps;
  hp.rope_theta = h.dec_rope_theta;
  return hp;
}

// Prefill for one utterance, written into sequence slot of a cache with n_slots sequences. The
// result is the logits of the last prompt position, plus named intermediate tensors for dumps.
QwenAsrDecoderGraph build_decoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                        const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_enc,
                                        std::int32_t prefix_len, std::int32_t suffix_len, bool flash,
                                        bool last_row_only, std::int32_t slot, std::int32_t n_slots) {
  QwenAsrDecoderGraph g;
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  // At least one audio row is required, so a prompt without audio can't be built here.
  if (ctx == nullptr || T_prompt < 1 || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  // The prompt must be exactly prefix, audio, suffix: 9 + 100 + 6 needs T_prompt 115. The sum
  // starts from a 64-bit value so that large lengths can't wrap around and match by accident.
  if (prefix_len < 0 || suffix_len < 0 || std::int64_t{prefix_len} + T_enc + suffix_len != T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len, T_enc,
                   suffix_len, T_prompt);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
    return g;
  }
  // This covers the prompt alone. Room for the tokens generated afterwards has to be planned when
  // the cache is sized.
  if (cache.n_ctx < T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                   cache.n_ctx);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
    return g;
  }
  const std::int64_t H = h.dec_hidden_size;
  g.input_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
  g.enc_out = transcribe_graph_input(ctx, GGML_TYPE_F32, h.enc_output_dim, T_enc, 1, 1, "dec.enc_out");
  g.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
  // F16 with and without flash, so the caller fills half floats in both cases.
  g.attn_mask = transcribe_graph_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
  g.token_emb = transcribe_name_tensor(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = causal_lm::splice_audio(ctx, g.token_emb, g.enc_out, prefix_len, T_enc, suffix_len);
  g.audio_injected = transcribe_name_tensor(x, "dec.audio_injected");
  const causal_lm::HParams hp = decoder_hparams(h);
  // A null from the splice or from a block ends the loop, and the check after it returns without a
  // graph.
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    causal_lm::PrefillOptions options;
    options.flash = flash ? 1 : 0;
    // Earlier layers must pass on every row, since the next layer needs them all for its keys and
    // values. Just the last layer may drop to one row, as nothing but the logits follows it.
    options.last_token_only = last_row_only && i == h.dec_n_layers - 1 ? 1 : 0;
    options.seq = slot;
    options.n_seq = n_slots;
    x = causal_lm::block_prefill(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                                 T_prompt, g.attn_mask, g.positions, options);
    if (i == 0) g.block0 = transcribe_name_tensor(x, "dec.block.0.out");
    // A one-layer decoder leaves block_last null; without the i > 0 test its single output would
    // be renamed and listed twice.
    if (i == h.dec_n_layers - 1 && i > 0)
      g.block_last = transcribe_name_tensor(x, ("dec.block." + std::to_string(i) + ".out").c_str());
  }
  if (x == nullptr) return g;
  // The same norm as in head(), written out so that its result can be named and kept. A change to
  // one has to be made in the other.
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
  g.out_before_head = transcribe_name_tensor(y, "dec.out_before_head");
  // Without last_row_only y has T_prompt rows, and the view picks the last one: for T_prompt 115
  // it starts at row 114. With last_row_only y already has a single row, and the same offset would
  // lie outside it.
  if (!last_row_only) y = ggml_cont(ctx, ggml_view_2d(ctx, y, H, 1, y->nb[1], y->nb[1] * (T_prompt - 1)));
  // The reshape to vocab_size elements holds just for one row of y, so both settings of
  // last_row_only must have come down to one row by now.
  g.logits =
      transcribe_name_tensor(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, y), h.vocab_size), "dec.logits_raw");
  // Marking the tensor as an output keeps the graph allocator from reusing its memory before the
  // caller reads it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Expanding a tensor that the graph already contains adds no node, so this loop is harmless for
  // those the logits depend on.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0, g.block_last, g.out_before_head}) {
    if (t == nullptr) continue;
    transcribe_dump_keep_output(t);
    ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// One decoding step for a single sequence. The token, its position, the cache index and the mask
// are inputs, so the graph's shape depends on max_n_kv and not on how many tokens exist so far.
// The choice is greedy and made inside the graph, so one integer has to be read back instead of a
// whole row of logits.
QwenAsrStepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                  const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool flash) {
  QwenAsrStepGraph g;
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
    return g;
  }
  if (cache.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   cache.n_ctx);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: ggml_new_graph_custom failed");
    return g;
  }
  g.input_id = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
  g.position = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
  g.kv_idx = transcribe_graph_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  // One query row over max_n_kv cache entries. The caller has to mask out the entries that hold no
  // token yet.
  g.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    x = causal_lm::block_step(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                              max_n_kv, g.mask, g.position, g.kv_idx, flash);
  }
  if (x == nullptr) return g;
  ggml_tensor* logits = transcribe_name_tensor(ggml_reshape_1d(ctx, head(ctx, w, h, x), h.vocab_size), "step.logits");
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  // The argmax already pulled logits into the graph, so this adds nothing new. The argmax is the
  // tensor marked as an output.
  ggml_build_forward_expand(graph, logits);
  g.graph = graph;
  return g;
}

// Prefill for n_batch prompts padded to T_prompt_max. Embedding lookup and audio mixing run on one
// flat list of rows, the layers on [H, T_prompt_max, n_batch], and the final gather on the flat
// list again. T_enc_max is checked and recorded but shapes no tensor here.
QwenAsrBatchPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                     const QwenAsrHParams& h, const causal_lm::KvCache& cache,
                                                     std::int32_t T_prompt_max, std::int32_t T_enc_max,
                                                     std::int32_t n_batch, bool flash) {
  QwenAsrBatchPrefillGraph g;
  g.T_prompt_max = T_prompt_max;
  g.T_enc_max = T_enc_max;
  g.n_batch = n_batch;
  if (ctx == nullptr || T_prompt_max < 1 || T_enc_max < 1 || n_batch < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T_prompt_max,
                   T_enc_max, n_batch);
    return g;
  }
  // Each utterance owns one cache sequence, so the two counts must be equal, not merely large
  // enough.
  if (!cache_ready(cache) || cache.n_seq != n_batch) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
    return g;
  }
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
    return g;
  }
  if (cache.n_ctx < T_prompt_max) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max,
                   cache.n_ctx);
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
    return g;
  }
  const std::int64_t H = h.dec_hidden_size;
  // Widened before multiplying so that the product is formed in 64 bits: 3 utterances of 120
  // positions give 360 rows.
  const std::int64_t rows = std::int64_t{n_batch} * T_prompt_max;
  g.input_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt_max, n_batch, 1, 1, "prefill.input_ids");
  // Unlike enc_out in the single prefill, this input already has the decoder's width and one row
  // per prompt position of the whole batch, so the caller places the audio rows itself.
  g.audio_dense = transcribe_graph_input(ctx, GGML_TYPE_F32, H, rows, 1, 1, "prefill.audio_dense");
  g.keep_mask = transcribe_graph_input(ctx, GGML_TYPE_F32, 1, rows, 1, 1, "prefill.keep_mask");
  // Positions and mask are shared by the batch, so index p means the same position in each
  // utterance. Padding therefore belongs after the real tokens.
  g.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt_max, 1, 1, 1, "prefill.positions");
  g.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, T_prompt_max, T_prompt_max, 1, 1, "prefill.mask");
  g.kv_idx = transcribe_graph_input(ctx, GGML_TYPE_I64, T_prompt_max, n_batch, 1, 1, "prefill.kv_idx");
  // Indices into the flat rows, not into one prompt. With T_prompt_max 120, utterance 2 (counted
  // from 0) with 100 tokens needs 2 x 120 + 99 = 339.
  g.last_idx = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, n_batch, 1, 1, "prefill.last_idx");
  // Audio goes in by masking: placeholder rows are zeroed and the audio rows added.
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));
  // keep_mask has one value per row and broadcasts over H. A text row is emb x 1 + 0, so
  // audio_dense must be zero there; a placeholder row is emb x 0 + audio.
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, emb, g.keep_mask), g.audio_dense);
  x = ggml_reshape_3d(ctx, x, H, T_prompt_max, n_batch);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                         cache, i, T_prompt_max, n_batch, g.mask, g.positions, g.kv_idx, flash);
    if (x == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", i);
      return g;
    }
  }
  // The last prompt row of each utterance: utterance j's rows start at j x T_prompt_max.
  ggml_tensor* flat = ggml_reshape_2d(ctx, x, H, rows);
  // last_idx is flattened because ggml_get_rows pairs the second dimension of the indices with the
  // third of the source, which is 1 here.
  ggml_tensor* y = ggml_get_rows(ctx, flat, ggml_reshape_1d(ctx, g.last_idx, n_batch));
  y = ggml_reshape_2d(ctx, y, H, n_batch);
  g.logits = transcribe_name_tensor(head(ctx, w, h, y), "prefill.logits");
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, g.logits), "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// One step for the whole batch. Prompt lengths may differ, so each utterance has its own position,
// cache index and mask. The shape is fixed: an utterance that has finished still takes up its
// place in every input.
QwenAsrBatchStepGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                               const causal_lm::KvCache& cache, std::int32_t max_n_kv,
                                               std::int32_t n_batch, bool flash) {
  QwenAsrBatchStepGraph g;
  g.max_n_kv = max_n_kv;
  g.n_batch = n_batch;
  if (ctx == nullptr || max_n_kv < 1 || n_batch < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                   n_batch);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
    return g;
  }
  if (cache.n_seq != n_batch) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_seq, n_batch);
    return g;
  }
  if (cache.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv,
                   cache.n_ctx);
    return g;
  }
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
    return g;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): ggml_new_graph_custom failed");
    return g;
  }
  g.input_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, n_batch, 1, 1, 1, "step.input_ids");
  g.position = transcribe_graph_input(ctx, GGML_TYPE_I32, n_batch, 1, 1, 1, "step.position");
  g.kv_idx = transcribe_graph_input(ctx, GGML_TYPE_I64, 1, n_batch, 1, 1, "step.kv_idx");
  // The batch sits in the fourth dimension, leaving the third at 1 so that one mask row serves all
  // heads of an utterance.
  g.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch, "step.mask");
  // The ids are one-dimensional, so the lookup gives [H, n_batch], one row per utterance. The
  // blocks must keep that shape for the argmax to yield one token per utterance.
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                      cache, i, max_n_kv, n_batch, g.mask, g.position, g.kv_idx, flash);
    if (x == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): block %d build failed", i);
      return g;
    }
  }
  g.logits = transcribe_name_tensor(head(ctx, w, h, x), "step.logits");
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::qwen3_asr
