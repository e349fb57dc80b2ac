/*
 * Builds the decoder's ggml graphs and computes nothing. Each of the four builders stores its
 * sizes, checks its arguments, creates input tensors, looks up embedding rows and passes them
 * through the decoder layers, then applies the final norm and the output matrix. The layer blocks
 * share one key/value cache across builders, so a prefill graph has to be computed before the step
 * graphs that continue its text. The graph field is assigned last, so a null graph in the returned
 * struct means the build stopped early, even if some inputs are already set.
 */
#include "speech-engine/families/voxtral/voxtral_decoder_graph.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <string>

namespace transcribe::voxtral {
namespace {

// A ggml graph has a fixed node capacity, and building past it aborts. Any nodes added per layer
// or per tap count against these limits.
constexpr std::size_t kPrefillNodes = 16384;
constexpr std::size_t kStepNodes = 8192;

// Final norm and the head over y [H, n]: [vocab, n].
ggml_tensor* head(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h, ggml_tensor* y) {
  // The RMS norm has no weights of its own, so the learned scale is a separate multiply that
  // broadcasts over the n columns.
  return ggml_mul_mat(ctx, w.output, ggml_mul(ctx, ggml_rms_norm(ctx, y, h.dec_rms_norm_eps), w.output_norm));
}

bool cache_ready(const causal_lm::KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

// Lets a null through, so the result of a failed block can be tapped before the caller's loop
// notices it, and returns its argument so that calls can be nested.
ggml_tensor* tap(ggml_tensor* t, const std::string& name) {
  if (t == nullptr) return nullptr;
  transcribe_name_tensor(t, name.c_str());
  transcribe_dump_keep_output(t);
  return t;
}

}  // namespace

// Maps one layer's fields to the names the shared blocks expect. The gate and up projections
// travel as a single field.
causal_lm::LayerWeights decoder_layer(const VoxtralDecoderLayer& l) {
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

// Fields not assigned here keep the defaults of the shared record.
causal_lm::HParams decoder_hparams(const VoxtralHParams& h) {
  causal_lm::HParams hp;
  hp.n_head = h.dec_n_heads;
  hp.n_head_kv = h.dec_n_kv_heads;
  hp.head_dim = h.dec_head_dim;
  hp.n_ctx_orig = h.max_position_embeddings;
  hp.rms_eps = h.dec_rms_norm_eps;
  hp.rope_theta = h.dec_rope_theta;
  return hp;
}

// On success the graph covers one prompt laid out as prefix text, audio rows, suffix text. With
// prefix 3, T_enc 375 and suffix 4, T_prompt must be 382. On failure the sizes are still filled
// in, but graph stays null.
VoxtralDecoderGraph decoder(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                            const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_enc,
                            std::int32_t prefix, std::int32_t suffix, bool use_flash, bool last_position_only) {
  VoxtralDecoderGraph g;
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix = prefix;
  g.suffix = suffix;
  if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  // The sum starts from a 64-bit value, so large 32-bit lengths cannot wrap round and match
  // T_prompt by accident.
  if (prefix < 0 || suffix < 0 || std::int64_t{prefix} + T_enc + suffix != T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix,
                   T_enc, suffix, T_prompt);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
    return g;
  }
  // Each prompt position needs its own cache slot. Equality passes here, though it leaves no free
  // slot for later steps.
  if (cache.n_ctx < T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                   cache.n_ctx);
    return g;
  }
  const std::int64_t H = h.dec_hidden_size;
  g.input_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
  g.enc_out = transcribe_graph_input(ctx, GGML_TYPE_F32, H, T_enc, 1, 1, "dec.enc_out");
  g.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
  // One F16 value per pair of positions, so this input grows with the square of the prompt: 382
  // positions take 382 x 382 x 2 = 291848 bytes.
  g.attn_mask = transcribe_graph_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
  // Created before the layers because each block call receives the graph along with the cache. The
  // false argument means no gradients.
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
    return g;
  }
  g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  // The placeholders' own embeddings are dropped: the audio rows take their places.
  ggml_tensor* x = causal_lm::splice_audio(ctx, g.token_emb, g.enc_out, prefix, T_enc, suffix);
  g.audio_injected = tap(x, "dec.audio_injected");
  const causal_lm::HParams hp = decoder_hparams(h);
  const std::int32_t n = h.dec_n_layers;
  for (std::int32_t i = 0; i < n && x != nullptr; ++i) {
    causal_lm::PrefillOptions options;
    options.flash = use_flash ? 1 : 0;
    // Earlier layers must hand every position to the next one, so rows may be dropped in the final
    // layer alone. With n = 30 the option is set just for i = 29.
    options.last_token_only = last_position_only && i == n - 1 ? 1 : 0;
    options.seq = 0;
    options.n_seq = 1;
    x = causal_lm::block_prefill(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                                 T_prompt, g.attn_mask, g.positions, options);
    const std::string name = "dec.block." + std::to_string(i) + ".out";
    // With n = 30 the taps fall on layers 0, 15 and 29. The branches exclude each other, so a
    // small stack fills fewer of them: with n = 2, layer 1 counts as the middle and block_last
    // stays null.
    if (i == 0) {
      g.block0 = tap(x, name);
    } else if (i == n / 2) {
      g.block_mid = tap(x, name);
    } else if (i == n - 1) {
      g.block_last = tap(x, name);
    }
  }
  if (x == nullptr) return g;
  // Same arithmetic as head(), split in two so that the normed rows can be tapped before the
  // output matrix.
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
  g.out_before_head = tap(y, "dec.out_before_head");
  // Without the option, y still holds T_prompt columns, and the view starts at the last one. With
  // H = 4 in F32 a column is 16 bytes, so for 10 positions the offset is 16 x 9 = 144.
  if (!last_position_only) y = ggml_cont(ctx, ggml_view_2d(ctx, y, H, 1, y->nb[1], y->nb[1] * (T_prompt - 1)));
  // The reshape requires exactly vocab_size values, so one column, and no more, may reach this
  // point on either path.
  g.logits = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, y), h.vocab_size), "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Taps may be null in small stacks. Nodes already reached through the logits are not added a
  // second time.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// Token, position, cache slot and mask are all inputs, so one built graph can serve any slot below
// max_n_kv; just the input values change between tokens.
VoxtralStepGraph step(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                      const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool use_flash) {
  VoxtralStepGraph g;
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step: kv_cache not initialized");
    return g;
  }
  if (cache.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  g.input_id = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
  g.position = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
  g.kv_idx = transcribe_graph_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  // The new token is the single query, so the mask is one row across the max_n_kv cache slots.
  g.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    x = causal_lm::block_step(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                              max_n_kv, g.mask, g.position, g.kv_idx, use_flash);
  }
  if (x == nullptr) return g;
  g.logits = tap(ggml_reshape_1d(ctx, head(ctx, w, h, x), h.vocab_size), "step.logits");
  ggml_set_output(g.logits);
  // Choosing the best id inside the graph lets a greedy caller read back one integer instead of
  // vocab_size floats.
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Prefills n_batch prompts padded to T_max. The cache must hold exactly n_batch sequences, and
// flash attention is required. N_max does not shape any tensor: it is checked and handed back.
VoxtralPrefillBatchGraph prefill_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                         const causal_lm::KvCache& cache, std::int32_t T_max, std::int32_t N_max,
                                         std::int32_t n_batch, bool use_flash) {
  VoxtralPrefillBatchGraph g;
  g.T_max = T_max;
  g.N_max = N_max;
  g.n_batch = n_batch;
  if (ctx == nullptr || T_max <= 0 || N_max <= 0 || n_batch <= 0 || !use_flash || !cache_ready(cache) ||
      cache.n_seq != n_batch || cache.n_ctx < T_max) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): invalid arg");
    return g;
  }
  const std::int64_t H = h.dec_hidden_size;
  // The prompts are looked up as one flat list of rows: 8 prompts of 400 positions make 3200.
  const std::int64_t rows = std::int64_t{T_max} * n_batch;
  g.inputs = causal_lm::make_batched_prefill_tensors(ctx, T_max, n_batch, H);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
    return g;
  }
  // Text rows keep their embedding and gain nothing; audio rows lose it and gain the audio.
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.inputs.token_ids, rows));
  // Masking and adding, unlike the splice in decoder(), lets the audio start and end at different
  // rows in each prompt under one graph shape. Flat row t + b x T_max becomes position t of prompt
  // b, so with T_max = 400, row 805 is position 5 of prompt 2.
  ggml_tensor* x =
      ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, emb, g.inputs.text_mask), g.inputs.audio), H, T_max, n_batch);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                         cache, i, T_max, n_batch, g.inputs.mask, g.inputs.positions,
                                         g.inputs.cache_rows, true);
    if (x == nullptr) return g;
  }
  // Each utterance's row at its last prompt position: [H, 1, B] -> [H, B].
  ggml_tensor* y = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.inputs.last), H, n_batch);
  g.logits = head(ctx, w, h, y);
  // The maximum runs along the vocabulary, giving one id per prompt.
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Advances every sequence of the batch by one token. As in the batched prefill, flash is a
// precondition, which is why the block call below passes a plain true.
VoxtralStepBatchGraph step_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& h,
                                   const causal_lm::KvCache& cache, std::int32_t max_n_kv, std::int32_t n_batch,
                                   bool use_flash) {
  VoxtralStepBatchGraph g;
  g.max_n_kv = max_n_kv;
  g.n_batch = n_batch;
  if (ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 || !use_flash || !cache_ready(cache) || cache.n_seq != n_batch ||
      cache.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): invalid arg");
    return g;
  }
  g.inputs = causal_lm::make_batched_step_tensors(ctx, max_n_kv, n_batch);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.inputs.token_ids);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                      cache, i, max_n_kv, n_batch, g.inputs.masks, g.inputs.positions,
                                      g.inputs.cache_rows, true);
    if (x == nullptr) return g;
  }
  // Each sequence contributes one position, so no last row has to be picked out before the head as
  // in prefill_batched.
  g.logits = head(ctx, w, h, x);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::voxtral
