/*
 * Describes the text decoder as ggml graphs: a pass over the whole prompt and a step for one new
 * token, each in a form for one utterance and a form for a batch. The prompt pass has to run
 * first, because it fills the key/value cache that the steps read and extend. The builders compute
 * nothing themselves; the caller allocates the graph, fills the input tensors and runs it. They
 * share the same layer and parameter mapping, and set the graph field last, so a caller can tell a
 * refused or failed build by that field.
 */
#include "speech-engine/families/funasr_nano/funasr_nano_decoder_graph.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <string>

namespace transcribe::funasr_nano {
namespace {

// Node capacities of the graphs, fixed when a graph is created. The single and batched forms share
// them, so all layers and any extra output nodes must fit.
constexpr std::size_t kPrefillNodes = 16384;
constexpr std::size_t kStepNodes = 8192;

// Final norm and the tied head over y [H, n]: [vocab, n].
ggml_tensor* head(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h, ggml_tensor* y) {
  // ggml_mul_mat matches the first dimensions: token_embd [H, vocab] with y [H, n] gives [vocab,
  // n] without a transpose. The table that turned ids into vectors thus also scores the vectors
  // against every id.
  return ggml_mul_mat(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, y, h.dec_rms_norm_eps), w.output_norm));
}

// Called ahead of the size checks in the builders, so an unallocated cache is refused before its
// dimensions count for anything.
bool cache_ready(const causal_lm::KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

}  // namespace

// Hands one layer's tensors to the shared causal_lm blocks under the names they expect. All four
// builders use it, so a tensor added to the layer has to be mapped just here.
causal_lm::LayerWeights decoder_layer(const FunAsrNanoDecoderLayer& l) {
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

// n_ctx_orig takes the model's own position limit, not the size of the cache in use, which the
// builders pass separately.
causal_lm::HParams decoder_hparams(const FunAsrNanoHParams& h) {
  causal_lm::HParams hp;
  hp.n_head = h.dec_n_heads;
  hp.n_head_kv = h.dec_n_kv_heads;
  hp.head_dim = h.dec_head_dim;
  hp.n_ctx_orig = h.dec_max_positions;
  hp.rms_eps = h.dec_rms_norm_eps;
  hp.rope_theta = h.dec_rope_theta;
  return hp;
}

// Prompt pass for one utterance, laid out as prefix text, T_audio adaptor frames and suffix text.
// Whatever last_only says, the logits come out for the last prompt position alone; the flag
// decides whether the other positions are dropped in the last layer or after the final norm.
FunAsrNanoDecoderGraph decoder(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                               const causal_lm::KvCache& cache, std::int32_t T_prompt, std::int32_t T_audio,
                               std::int32_t prefix_len, std::int32_t suffix_len, bool flash, bool last_only) {
  FunAsrNanoDecoderGraph g;
  g.T_prompt = T_prompt;
  g.T_audio = T_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  if (ctx == nullptr || T_prompt < 1 || T_audio < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt,
                   T_audio);
    return g;
  }
  // The three parts must cover the prompt exactly: 5 + 20 + 7 fits a T_prompt of 32. The sum is
  // widened to 64 bits so that large values cannot wrap around and seem to match.
  if (prefix_len < 0 || suffix_len < 0 || std::int64_t{prefix_len} + T_audio + suffix_len != T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
                   T_audio, suffix_len, T_prompt);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
    return g;
  }
  // Each prompt token takes a cache row, so a longer prompt would write past the end of the cache.
  if (T_prompt > cache.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                   cache.n_ctx);
    return g;
  }
  const std::int64_t H = h.dec_hidden;
  g.input_ids = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.input_ids");
  // A text-only prompt creates no audio input, and the caller then has none to fill; x below is
  // the plain token embedding.
  if (T_audio > 0) g.audio = transcribe_graph_input(ctx, GGML_TYPE_F32, H, T_audio, 1, 1, "dec.audio_in");
  g.positions = transcribe_graph_input(ctx, GGML_TYPE_I32, T_prompt, 1, 1, 1, "dec.positions");
  // One row and one column per prompt position, because all positions pass through the layers
  // together and the mask says which may see which.
  g.attn_mask = transcribe_graph_input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, 1, 1, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
    return g;
  }
  g.token_emb = transcribe_dump_tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  // The placeholders' own embeddings are dropped: the adaptor frames take their places.
  ggml_tensor* x =
      T_audio > 0 ? causal_lm::splice_audio(ctx, g.token_emb, g.audio, prefix_len, T_audio, suffix_len) : g.token_emb;
  if (T_audio > 0) g.spliced = transcribe_dump_tap(x, "dec.inputs_embeds.with_audio");
  const causal_lm::HParams hp = decoder_hparams(h);
  const std::int32_t n = h.dec_n_layers;
  for (std::int32_t i = 0; i < n && x != nullptr; ++i) {
    causal_lm::PrefillOptions options;
    options.flash = flash ? 1 : 0;
    // Positions can be dropped in the last layer alone. Every layer before it has to pass all of
    // them on, since the next layer attends over them and stores their keys and values.
    options.last_token_only = last_only && i == n - 1 ? 1 : 0;
    options.seq = 0;
    options.n_seq = 1;
    x = causal_lm::block_prefill(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                                 T_prompt, g.attn_mask, g.positions, options);
    // With a single layer the first branch wins, so block0 is set and block_last is not.
    if (i == 0) {
      g.block0 = transcribe_dump_tap(x, "dec.block.0.out");
    } else if (i == n - 1) {
      g.block_last = transcribe_dump_tap(x, "dec.block." + std::to_string(i) + ".out");
    }
  }
  if (x == nullptr) return g;
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.dec_rms_norm_eps), w.output_norm);
  g.out_before_head = transcribe_dump_tap(y, "dec.out_before_head");
  // Without last_only y still has T_prompt columns, and this picks the final one: for 32 tokens
  // the offset is 31 columns. With last_only there is one column already, so the reshape to
  // dec_vocab_size below fits in both cases.
  if (!last_only) y = ggml_cont(ctx, ggml_view_2d(ctx, y, H, 1, y->nb[1], y->nb[1] * (T_prompt - 1)));
  g.logits = transcribe_dump_tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, y), h.dec_vocab_size),
                                 "dec.logits_raw.prefill");
  g.logits_tap = g.logits;
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // The tapped tensors are added as end points too, so they are computed even where the logits do
  // not depend on the tap itself. Adding a tensor the graph already holds changes nothing, and
  // those not created in this build are skipped.
  for (ggml_tensor* t : {g.token_emb, g.spliced, g.block0, g.block_last, g.out_before_head}) {
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  }
  g.graph = graph;
  return g;
}

// Feeds one token through all layers against max_n_kv cache rows. The shape does not depend on how
// many tokens came before, so one graph can serve many steps with new input values.
FunAsrNanoStepGraph step(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                         const causal_lm::KvCache& cache, std::int32_t max_n_kv, bool flash) {
  FunAsrNanoStepGraph g;
  g.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (!cache_ready(cache)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   cache.n_ctx);
    return g;
  }
  g.input_id = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
  g.position = transcribe_graph_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
  // The cache row to write is an input apart from the token's position, so the two can be set
  // independently. ggml takes it as I64 here while the position is I32.
  g.kv_idx = transcribe_graph_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  // One entry for each cache row the token could attend to; rows not filled yet have to be masked
  // out by the caller.
  g.mask = transcribe_graph_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_id);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers && x != nullptr; ++i) {
    x = causal_lm::block_step(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp, cache, i,
                              max_n_kv, g.mask, g.position, g.kv_idx, flash);
  }
  if (x == nullptr) return g;
  g.logits = transcribe_name_tensor(ggml_reshape_1d(ctx, head(ctx, w, h, x), h.dec_vocab_size), "step.logits");
  ggml_set_output(g.logits);
  // Choosing the best token inside the graph lets the caller read back one id instead of the whole
  // vocabulary. Both tensors are marked as outputs, so the allocator does not reuse their memory
  // before they are read.
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Prompt pass for N utterances at once, with shorter prompts padded to T. Audio and text are
// merged by mask here rather than by splicing as in decoder(), because the audio starts and ends
// at different places in each prompt.
FunAsrNanoPrefillBatchGraph prefill_batched(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                                            const causal_lm::KvCache& cache, std::int32_t T, std::int32_t A_max,
                                            std::int32_t N, bool flash) {
  FunAsrNanoPrefillBatchGraph g;
  g.T = T;
  g.A_max = A_max;
  g.N = N;
  // N must equal the number of sequences the cache was made for, and T must fit its rows. flash
  // has to be true; the layers below are built with it fixed on.
  if (ctx == nullptr || T < 1 || A_max < 1 || N < 1 || !flash || !cache_ready(cache) || cache.n_seq != N ||
      cache.n_ctx < T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
    return g;
  }
  const std::int64_t H = h.dec_hidden;
  // The ids are flattened so one lookup serves the whole batch: T = 32 and N = 3 give 96 rows, and
  // the reshape after it splits them into [H, 32, 3] again.
  const std::int64_t rows = std::int64_t{T} * N;
  g.inputs = causal_lm::make_batched_prefill_tensors(ctx, T, N, H);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) return g;
  // Text positions keep their embedding and gain nothing; audio positions lose it and gain the frame.
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.inputs.token_ids, rows));
  // A text position has mask 1 and audio 0, so emb * 1 + 0 keeps the embedding. An audio position
  // has mask 0, so emb * 0 + frame leaves the frame.
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, emb, g.inputs.text_mask), g.inputs.audio), H, T, N);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_prefill_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                         cache, i, T, N, g.inputs.mask, g.inputs.positions, g.inputs.cache_rows, true);
    // Returns with the graph field still unset, which run_batch tests before it allocates
    // anything.
    if (x == nullptr) return g;
  }
  // Each utterance's last real prompt position: [H, 1, N] -> [H, N].
  ggml_tensor* y = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.inputs.last), H, N);
  g.logits = head(ctx, w, h, y);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// One step for N utterances, each with its own token, position, cache row and mask. N stays the
// same while decoding goes on, so idle or finished utterances keep their slot and run_batch can
// build the graph once per call.
FunAsrNanoStepBatchGraph step_batched(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                                      const causal_lm::KvCache& cache, std::int32_t max_n_kv, std::int32_t N,
                                      bool flash) {
  FunAsrNanoStepBatchGraph g;
  g.max_n_kv = max_n_kv;
  g.N = N;
  if (ctx == nullptr || max_n_kv < 1 || N < 1 || !flash || !cache_ready(cache) || cache.n_seq != N ||
      cache.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano step(batched): invalid arg");
    return g;
  }
  g.inputs = causal_lm::make_batched_step_tensors(ctx, max_n_kv, N);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) return g;
  // Here one column is one utterance, [H, N], with no token dimension as in the prefill.
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.inputs.token_ids);
  const causal_lm::HParams hp = decoder_hparams(h);
  for (std::int32_t i = 0; i < h.dec_n_layers; ++i) {
    x = causal_lm::block_step_batched(ctx, graph, x, decoder_layer(w.dec_layers[static_cast<std::size_t>(i)]), hp,
                                      cache, i, max_n_kv, N, g.inputs.masks, g.inputs.positions, g.inputs.cache_rows,
                                      true);
    if (x == nullptr) return g;
  }
  // The head gives [vocab, N], and ggml_argmax reduces it along the vocabulary to N token ids, one
  // for each utterance in batch order.
  g.logits = head(ctx, w, h, x);
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::funasr_nano
