/*
 * Builds the ggml compute graphs of the decoder: prompt prefill, a single step, a multi-token
 * verify pass, and batched forms of prefill and step. Each builder checks its arguments, creates
 * named input tensors, adds the audio to the token embeddings, runs the layers against the
 * caller's key/value cache and ends in logits, with an argmax beside them except in the unbatched
 * prefill. Nothing is computed here; the caller fills the inputs and runs the graph. A builder
 * that fails returns its record with `graph` still null, and that is the field to test, because
 * inputs may already be set by then.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_decoder_graph.h"

#include "speech-engine/blocks/causal_lm/per_token_audio.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <string>

namespace transcribe::voxtral_realtime {
namespace {

// ggml aborts when a graph outgrows its node capacity, so adding operations per layer or
// supporting deeper decoders may mean raising these. The verify graph shares the step limit, since
// its node count does not grow with the number of tokens.
constexpr std::size_t kPrefillNodes = 16384;
constexpr std::size_t kStepNodes = 8192;

// Marking the tensor as an input makes the graph allocator give it memory of its own that the host
// can fill before the run. Unused dimensions are passed as 1.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                   std::int64_t ne3, const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

bool cache_ready(const causal_lm::KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

// Final norm and the tied head over y [hidden, n]: [vocab, n].
ggml_tensor* head(ggml_context* ctx, const Weights& w, const HParams& h, ggml_tensor* y) {
  // token_embd is [hidden, vocab], so the product scores every position against every token's
  // embedding. output_norm is broadcast over the n positions.
  return ggml_mul_mat(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, y, h.dec_rms_norm_eps), w.output_norm));
}

// Names a tensor for dumps and keeps its contents. Null passes through, so the result of a layer
// that failed can be tapped before it is tested.
ggml_tensor* tap(ggml_tensor* t, const std::string& name) {
  if (t == nullptr) return nullptr;
  transcribe_name_tensor(t, name.c_str());
  transcribe_dump_keep_output(t);
  return t;
}

// The output flag stops the allocator from reusing this memory for later nodes, so the values can
// still be read after the run. Unlike tap, it needs a non-null tensor.
ggml_tensor* output(ggml_tensor* t, const char* name) {
  transcribe_name_tensor(t, name);
  ggml_set_output(t);
  return t;
}

}  // namespace

causal_lm::LayerWeights decoder_layer(ggml_context* ctx, const Weights& w, std::int32_t index, ggml_tensor* ada) {
  const DecoderLayer& l = w.dec_layers[static_cast<std::size_t>(index)];
  causal_lm::LayerWeights lw;
  lw.attn_norm = l.attn_norm;
  // The column of `ada` replaces the stored norm instead of multiplying it, so it has to carry the
  // full scale. It may add a node to ctx, which is why the record is built anew for each graph.
  lw.ffn_norm = ada != nullptr ? causal_lm::scale_column(ctx, ada, index) : l.ffn_norm;
  lw.wq = l.q;
  lw.wk = l.k;
  lw.wv = l.v;
  lw.wo = l.o;
  lw.gate_up = l.gate_up;
  lw.down = l.down;
  return lw;
}

// Only the fields set here come from the model; the others keep the defaults of the shared record.
causal_lm::HParams decoder_hparams(const HParams& h) {
  causal_lm::HParams hp;
  hp.n_head = h.dec_n_heads;
  hp.n_head_kv = h.dec_n_kv_heads;
  hp.head_dim = h.dec_head_dim;
  hp.n_ctx_orig = h.dec_max_position;
  hp.rms_eps = h.dec_rms_norm_eps;
  hp.rope_theta = h.dec_rope_theta;
  return hp;
}

// Runs T prompt positions of one sequence in a single pass. With all_positions the result is
// logits_all and `logits` stays null; otherwise only the last position goes through the head and
// logits_all stays null.
PrefillGraph prefill(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                     ggml_tensor* ada, bool flash, std::int32_t T, bool all_positions) {
  PrefillGraph g;
  g.T = T;
  if (ctx == nullptr || T <= 0 || !cache_ready(cache) || cache.n_ctx < T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
    return g;
  }
  const std::int64_t N = h.dec_hidden;
  g.input_ids = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "dec.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, N, T, 1, 1, "dec.audio_in");
  g.positions = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "dec.positions");
  // F16 is the type in which ggml's flash attention reads its mask.
  g.mask = input(ctx, GGML_TYPE_F16, T, T, 1, 1, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
    return g;
  }
  // Embedding and addition are separate nodes here so that both can be tapped. The sum needs one
  // audio column for each of the T positions.
  g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = tap(ggml_add(ctx, g.token_emb, g.audio), "dec.audio_injected");
  g.audio_injected = x;
  const causal_lm::HParams hp = decoder_hparams(h);
  const std::int32_t L = h.dec_n_layers;
  for (std::int32_t i = 0; i < L && x != nullptr; ++i) {
    causal_lm::PrefillOptions options;
    options.flash = flash ? 1 : 0;
    // Every position is kept through the last layer, because out_before_head and logits_all cover
    // all T of them. The last one is picked out after the norm.
    options.last_token_only = 0;
    options.seq = 0;
    options.n_seq = 1;
    x = causal_lm::block_prefill(ctx, graph, x, decoder_layer(ctx, w, i, ada), hp, cache, i, T, g.mask, g.positions,
                                 options);
    const std::string name = "dec.block." + std::to_string(i) + ".out";
    // The first match wins, so short decoders leave later taps null. With L = 26 the taps are
    // blocks 0, 13 and 25; with L = 2 block 1 is taken as the middle one and block_last stays
    // null.
    if (i == 0) {
      g.block0 = tap(x, name);
    } else if (i == L / 2) {
      g.block_mid = tap(x, name);
    } else if (i == L - 1) {
      g.block_last = tap(x, name);
    }
  }
  if (x == nullptr) return g;
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
  g.out_before_head = tap(y, "dec.out_before_head");
  if (all_positions) {
    g.logits_all = output(ggml_mul_mat(ctx, w.token_embd, y), "dec.logits_all");
    ggml_build_forward_expand(graph, g.logits_all);
  } else {
    // Takes column T - 1 of y, for example column 38 when T is 39, so the head computes vocab
    // values rather than vocab x T.
    ggml_tensor* last =
        ggml_cont(ctx, ggml_view_2d(ctx, y, N, 1, y->nb[1], y->nb[1] * static_cast<std::size_t>(T - 1)));
    g.logits = output(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, last), h.vocab_size), "dec.logits_raw");
    ggml_build_forward_expand(graph, g.logits);
  }
  // ggml skips nodes it has already visited, so expanding tensors that lie on the path to the
  // logits adds nothing twice. Null taps are passed over.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// Prefills n_batch prompts of one common length T. Positions and mask are shared by all clips,
// while cache rows and the index of the last position are given per clip. There is no path without
// flash attention, and the cache must hold exactly n_batch sequences.
PrefillBatchGraph prefill_batched(ggml_context* ctx, const Weights& w, const HParams& h,
                                  const causal_lm::KvCache& cache, ggml_tensor* ada, bool flash, std::int32_t T,
                                  std::int32_t n_batch) {
  PrefillBatchGraph g;
  g.T = T;
  g.n_batch = n_batch;
  if (ctx == nullptr || T <= 0 || n_batch <= 0 || !flash || !cache_ready(cache) || cache.n_seq != n_batch ||
      cache.n_ctx < T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T,
                   n_batch);
    return g;
  }
  const std::int64_t N = h.dec_hidden;
  g.input_ids = input(ctx, GGML_TYPE_I32, T, n_batch, 1, 1, "dec.batched.input_ids");
  // Position t of clip b is column b * T + t, so with T = 39 position 2 of clip 1 is column 41.
  // Widening T first keeps the product out of 32-bit arithmetic.
  g.audio = input(ctx, GGML_TYPE_F32, N, std::int64_t{T} * n_batch, 1, 1, "dec.batched.audio_dense");
  g.positions = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "dec.batched.positions");
  g.mask = input(ctx, GGML_TYPE_F16, T, T, 1, 1, "dec.batched.mask");
  g.cache_rows = input(ctx, GGML_TYPE_I64, T, n_batch, 1, 1, "dec.batched.kv_idx");
  g.last = input(ctx, GGML_TYPE_I32, 1, n_batch, 1, 1, "dec.batched.last_idx");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
    return g;
  }
  ggml_tensor* x = causal_lm::embed_with_audio(ctx, w.token_embd, g.input_ids, g.audio);
  x = ggml_reshape_3d(ctx, x, N, T, n_batch);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, decoder_layer(ctx, w, i, ada), hp, cache, i, T, n_batch, g.mask,
                                         g.positions, g.cache_rows, true);
    if (x == nullptr) return g;
  }
  // Each index in `last` counts within its own clip, from 0 to T - 1. The lookup gives [hidden, 1,
  // n_batch], and the reshape drops the middle dimension for the head.
  ggml_tensor* y = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), N, n_batch);
  g.logits = output(head(ctx, w, h, y), "dec.batched.logits");
  // With the argmax in the graph, a greedy caller reads one id per clip instead of copying whole
  // rows of logits.
  g.argmax = output(ggml_argmax(ctx, g.logits), "dec.batched.argmax");
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Decodes one token. The shape depends on n_kv but not on how far decoding has come: token, audio,
// position, cache row and mask are all inputs, so the same graph can serve successive steps whose
// rows lie below n_kv. The mask has to close the rows that hold nothing valid yet.
StepGraph step(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache, ggml_tensor* ada,
               bool flash, std::int32_t n_kv) {
  StepGraph g;
  g.n_kv = n_kv;
  if (ctx == nullptr || n_kv <= 0 || !cache_ready(cache) || cache.n_ctx < n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
    return g;
  }
  g.input_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
  g.audio = input(ctx, GGML_TYPE_F32, h.dec_hidden, 1, 1, 1, "step.audio_in");
  g.position = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, 1, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: graph alloc failed");
    return g;
  }
  ggml_tensor* x = causal_lm::embed_with_audio(ctx, w.token_embd, g.input_id, g.audio);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    x = causal_lm::block_step(ctx, graph, x, decoder_layer(ctx, w, i, ada), hp, cache, i, n_kv, g.mask, g.position,
                              g.kv_idx, flash);
  }
  if (x == nullptr) return g;
  g.logits = output(ggml_reshape_1d(ctx, head(ctx, w, h, x), h.vocab_size), "step.logits");
  g.argmax = output(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Decodes one token for each of n_batch clips. Position, cache row and mask are per clip, unlike
// the shared positions and mask of the batched prefill, so clips may stand at different places.
StepBatchGraph step_batched(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                            ggml_tensor* ada, bool flash, std::int32_t n_kv, std::int32_t n_batch) {
  StepBatchGraph g;
  g.n_kv = n_kv;
  g.n_batch = n_batch;
  if (ctx == nullptr || n_kv <= 0 || n_batch <= 0 || !flash || !cache_ready(cache) || cache.n_seq != n_batch ||
      cache.n_ctx < n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv,
                   n_batch);
    return g;
  }
  g.input_ids = input(ctx, GGML_TYPE_I32, n_batch, 1, 1, 1, "step.batched.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, h.dec_hidden, n_batch, 1, 1, "step.batched.audio_in");
  g.positions = input(ctx, GGML_TYPE_I32, n_batch, 1, 1, 1, "step.batched.position");
  g.cache_rows = input(ctx, GGML_TYPE_I64, 1, n_batch, 1, 1, "step.batched.kv_idx");
  // The clip index is the fourth dimension because attention scores are laid out as [keys,
  // queries, heads, batch]; the 1 in third place is broadcast over the heads.
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_batch, "step.batched.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
    return g;
  }
  ggml_tensor* x = causal_lm::embed_with_audio(ctx, w.token_embd, g.input_ids, g.audio);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, decoder_layer(ctx, w, i, ada), hp, cache, i, n_kv, n_batch, g.mask,
                                      g.positions, g.cache_rows, true);
    if (x == nullptr) return g;
  }
  g.logits = output(head(ctx, w, h, x), "step.batched.logits");
  g.argmax = output(ggml_argmax(ctx, g.logits), "step.batched.argmax");
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Runs T consecutive tokens through the decoder at once and returns a prediction for each. Output
// t is the prediction after input t: with T = 3, outputs 0 and 1 can be checked against inputs 1
// and 2, and output 2 is a new prediction.
VerifyGraph verify(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                   ggml_tensor* ada, bool flash, std::int32_t T, std::int32_t n_kv) {
  VerifyGraph g;
  g.T = T;
  g.n_kv = n_kv;
  if (ctx == nullptr || T <= 0 || n_kv <= 0 || !cache_ready(cache) || cache.n_ctx < n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T, n_kv);
    return g;
  }
  g.input_ids = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "verify.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, h.dec_hidden, T, 1, 1, "verify.audio");
  g.positions = input(ctx, GGML_TYPE_I32, T, 1, 1, 1, "verify.positions");
  g.cache_rows = input(ctx, GGML_TYPE_I64, T, 1, 1, 1, "verify.kv_idx");
  // Row t must close the cache rows of the tokens after t in the same pass; otherwise a prediction
  // would see the very tokens it is meant to check and could differ from step decoding.
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, T, 1, 1, "verify.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: graph alloc failed");
    return g;
  }
  ggml_tensor* x = causal_lm::embed_with_audio(ctx, w.token_embd, g.input_ids, g.audio);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    x = causal_lm::block_verify(ctx, graph, x, decoder_layer(ctx, w, i, ada), hp, cache, i, T, n_kv, g.mask,
                                g.positions, g.cache_rows, flash);
  }
  if (x == nullptr) return g;
  g.logits = output(head(ctx, w, h, x), "verify.logits");
  g.argmax = output(ggml_argmax(ctx, g.logits), "verify.argmax");
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::voxtral_realtime
