/*
 * Builds and runs the decoder graphs over a key/value cache that outlives each graph. A
 * single-utterance step builds a new graph, allocates it, uploads the token and its position,
 * computes, and reads back one token id; the new self-attention rows stay in the cache for the
 * next step. The cross rows are only read here, so they must be filled before the first step. The
 * batched step graph instead takes positions, write rows and masks as inputs, so its shape does
 * not depend on how far each utterance has come. Builders report failure through a null graph,
 * which callers must check.
 */
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decoder.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/encdec/attention.h"
#include "speech-engine/blocks/moonshine/gated_ffn.h"
#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/blocks/moonshine/padded_attention.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/moonshine_streaming/detail/graph_helpers.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_encoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_graph_runner.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_hparams.h"

#include <cmath>
#include <string>

namespace transcribe::moonshine_streaming {
namespace {

// Node capacities of the graphs. ggml does not grow a graph, so operations added to a layer must
// still fit for the largest layer count.
constexpr std::size_t kDecoderNodes = 8192;
constexpr std::size_t kStepBatchedNodes = 16384;

// Attention geometry shared by the graph helpers, in elements and not bytes: D values per cache
// row, H heads of hx values each, the padded head width, and the number of leading head values
// that are rotated.
struct Heads {
  std::int64_t D = 0;
  std::int64_t H = 0;
  std::int64_t hx = 0;
  std::int64_t padded = 0;
  std::int32_t n_rot = 0;
  float theta = 10000.0f;
};

Heads heads_of(const MoonshineStreamingHParams& h) {
  Heads s;
  s.D = h.dec_d_model;
  s.H = h.dec_n_heads;
  // Every reshape to [hx, H, n] needs D to be an exact multiple of H; a remainder would make the
  // element counts disagree and ggml would stop on its assertion.
  s.hx = s.D / s.H;
  s.padded = moonshine::padded_head_width(s.hx, h.pad_head_dim_to_multiple_of);
  s.n_rot = rotary_dims(h.dec_head_dim, h.partial_rotary_factor);
  s.theta = h.rope_theta;
  return s;
}

// weight · x viewed [hx, H, n], rotated over its first n_rot values at `pos` (adjacent pairs).
ggml_tensor* rotated(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* pos, const Heads& s) {
  ggml_tensor* heads = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, weight, x), s.hx, s.H, x->ne[1]);
  // ggml_rope_ext takes one position per index of dimension 2, so the rotation has to happen while
  // the layout is still [hx, H, n], before a permute moves the heads there.
  return ggml_rope_ext(ctx, heads, pos, nullptr, s.n_rot, 0, 0, s.theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Rows 0 .. n - 1 of layer `layer` of a cache region whose layers hold `rows_per_slab` rows per
// utterance: [hx, n, H] (B = 1) or [hx, n, H, B]. The attention reads the strided view in place,
// so a step never copies the cache.
ggml_tensor* heads_view(ggml_context* ctx, ggml_tensor* cache, const Heads& s, int layer, std::int64_t rows_per_slab,
                        std::int64_t n, std::int64_t B) {
  // A cache row holds the H heads side by side, so the next row of a head is D elements on and the
  // next head hx elements on. With hx = 4 and D = 8, head 1 of row 3 starts 3 · 8 + 4 = 28
  // elements into its slab. Layers follow each other after B slabs: 10 rows per slab, B = 2 and
  // layer 3 start at 3 · 80 · 2 = 480.
  const std::int64_t slab = rows_per_slab * s.D;
  const std::int64_t start = std::int64_t{layer} * slab * B;
  if (B == 1) {
    return ggml_view_3d(ctx, cache, s.hx, n, s.H, bytes(cache, s.D), bytes(cache, s.hx), bytes(cache, start));
  }
  return ggml_view_4d(ctx, cache, s.hx, n, s.H, B, bytes(cache, s.D), bytes(cache, s.hx), bytes(cache, slab),
                      bytes(cache, start));
}

// Self attention for n new tokens of one utterance: their keys and values are stored in rows
// n_past .. n_past + n - 1 of the layer, then the queries attend over rows 0 .. n_kv - 1, the new
// ones included. Keys are stored already rotated by their own position, so later steps reuse them
// as they are. A null mask lets each query see all n_kv rows, which is causal only for a single
// token.
ggml_tensor* self_attn_kv(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* a, const DecoderLayerWeights& l,
                          const Heads& s, const moonshine::KvCache& kv, int layer, ggml_tensor* pos, ggml_tensor* mask,
                          std::int32_t n_past, bool flash) {
  const std::int64_t n = a->ne[1];
  const std::int64_t n_kv = n_past + n;
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rotated(ctx, l.self_q_w, a, pos, s), 0, 2, 1, 3));
  ggml_tensor* k = rotated(ctx, l.self_k_w, a, pos, s);
  ggml_tensor* v = ggml_mul_mat(ctx, l.self_v_w, a);
  // With n_ctx = 100, D = 8, layer 1 and n_past = 5 the write starts at (100 + 5) · 8 = 840. A
  // flat copy is enough because [hx, H, n] keys and [D, n] values both lie in memory as n
  // consecutive rows of D.
  const std::int64_t write_at = (std::int64_t{layer} * kv.n_ctx + n_past) * s.D;
  const std::int64_t count = n * s.D;
  // The writes go into the graph before anything that reads the cache.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.self_k, count, bytes(kv.self_k, write_at))));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.self_v, count, bytes(kv.self_v, write_at))));
  // These views derive from the cache tensors and not from the copies above, so no graph edge
  // makes them wait for the writes; only the node order does. Expanding the copies later would let
  // attention read stale rows.
  ggml_tensor* keys = heads_view(ctx, kv.self_k, s, layer, kv.n_ctx, n_kv, 1);
  ggml_tensor* values = heads_view(ctx, kv.self_v, s, layer, kv.n_ctx, n_kv, 1);
  return ggml_mul_mat(ctx, l.self_out_w, moonshine::padded_attention(ctx, q, keys, values, mask, flash, s.padded));
}

// Cross attention of one utterance. Queries are not rotated and there is no mask, so all n_enc
// rows must hold real frames. The layer stride is kv.n_enc, the count the cache was allocated for,
// even when fewer rows are read.
ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* b, const DecoderLayerWeights& l, const Heads& s,
                        const moonshine::KvCache& kv, int layer, std::int32_t n_enc, bool flash) {
  const std::int64_t n = b->ne[1];
  ggml_tensor* q = ggml_cont(
      ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.cross_q_w, b), s.hx, s.H, n), 0, 2, 1, 3));
  ggml_tensor* keys = heads_view(ctx, kv.cross_k, s, layer, kv.n_enc, n_enc, 1);
  ggml_tensor* values = heads_view(ctx, kv.cross_v, s, layer, kv.n_enc, n_enc, 1);
  return ggml_mul_mat(ctx, l.cross_out_w, moonshine::padded_attention(ctx, q, keys, values, nullptr, flash, s.padded));
}

// Self attention for one new token per utterance. Here the second dimension of `a` is the batch,
// so `pos` rotates each utterance by its own position, and `kv_idx` names the row each one writes.
// The two are separate inputs, and utterances may be at different rows in the same step.
ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* a, const DecoderLayerWeights& l,
                                    const Heads& s, const moonshine::KvCache& kv, int layer, ggml_tensor* pos,
                                    ggml_tensor* kv_idx, ggml_tensor* mask, std::int64_t window, std::int64_t B) {
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rotated(ctx, l.self_q_w, a, pos, s), 0, 2, 3, 1));  // [hx,1,H,B]
  ggml_tensor* k = ggml_reshape_3d(ctx, rotated(ctx, l.self_k_w, a, pos, s), s.D, 1, B);
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.self_v_w, a), s.D, 1, B);
  const std::int64_t slab = std::int64_t{kv.n_ctx} * s.D;
  // The whole layer as [D, n_ctx, B], the shape ggml_set_rows needs to write one row into each
  // utterance's slab at that utterance's own index.
  auto rows = [&](ggml_tensor* cache) {
    return ggml_view_3d(ctx, cache, s.D, kv.n_ctx, B, bytes(cache, s.D), bytes(cache, slab),
                        bytes(cache, std::int64_t{layer} * slab * B));
  };
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(kv.self_k), k, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(kv.self_v), v, kv_idx));
  // Reads the full window whatever the utterance has written so far, so the mask must hide its
  // unwritten rows.
  ggml_tensor* keys = heads_view(ctx, kv.self_k, s, layer, kv.n_ctx, window, B);
  ggml_tensor* values = heads_view(ctx, kv.self_v, s, layer, kv.n_ctx, window, B);
  return ggml_mul_mat(ctx, l.self_out_w, moonshine::padded_attention(ctx, q, keys, values, mask, true, s.padded));
}

// Compares element counts only, so a larger cache passes too. With 100 rows, B = 2, a width of 8
// and 3 layers each tensor needs 4800 elements. Without this check the views of the last layers
// could run past the buffer.
bool self_fits(const moonshine::KvCache& kv, const MoonshineStreamingHParams& h, std::int64_t B) {
  const std::int64_t needed = std::int64_t{kv.n_ctx} * B * h.dec_d_model * h.dec_n_layers;
  return kv.self_k != nullptr && kv.self_v != nullptr && ggml_nelements(kv.self_k) >= needed &&
         ggml_nelements(kv.self_v) >= needed;
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, const DecoderLayerWeights& l, const MoonshineStreamingHParams& h) {
  return ggml_add(ctx, x,
                  moonshine::gated_ffn(ctx, transcribe_layer_norm(ctx, x, l.norm_ffn_w, nullptr), l.fc1_w, l.fc1_b,
                                       l.fc2_w, l.fc2_b, h.dec_ffn_dim));
}

// Needs a graph built at n_past 0 with the log-softmax head: only then are all the tensors named
// here set.
void dump_first_step(const DecoderGraph& g) {
  dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
  dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
  for (const auto& [index, tensor] : g.block_outs) {
    const std::string name = "dec.block." + std::to_string(index) + ".out";
    const std::string source = "decoder.block" + std::to_string(index) + ".out";
    dump_tensor(name.c_str(), tensor, source.c_str());
  }
  dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
  dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  dump_tensor("dec.logits", g.log_softmax, "decoder.logits");
}

}  // namespace

ggml_type kv_type_for(std::int32_t precision) { return precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

bool kv_cache_init(moonshine::KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc,
                   std::int32_t d_model, std::int32_t n_layers, ggml_type type) {
  return moonshine::kv_init(cache, backend, n_ctx, n_enc, d_model, n_layers, type, kLabel);
}

bool kv_cache_init_batched(moonshine::KvCache& cache, ggml_backend_t backend, std::int32_t n_ctx, std::int32_t n_enc,
                           std::int32_t d_model, std::int32_t n_layers, std::int32_t n_batch, ggml_type type) {
  return moonshine::kv_init_batched(cache, backend, n_ctx, n_enc, d_model, n_layers, n_batch, type, kLabel);
}

transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, std::int32_t n_enc) {
  if (n_enc < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingModel& m = s.streaming_model();
  const MoonshineStreamingHParams& h = m.hparams;
  // A batch's cache or one for another frame count is not this decode's.
  if (s.kv.buf != nullptr && (s.kv.n_enc != n_enc || s.kv.n_batch != 1)) s.kv.release();
  if (s.kv.buf != nullptr) {
    // The old rows stay in the buffer. Resetting n_past lets the new decode overwrite them from
    // row 0, and clearing cross_ready forces the cross rows to be uploaded again before decoding.
    s.kv.n_past = 0;
    s.kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  // One self row per position in the table, which is also the ceiling of the generation budget.
  if (!kv_cache_init(s.kv, m.primary_backend, h.max_position_embeddings, n_enc, h.dec_d_model, h.dec_n_layers,
                     kv_type_for(s.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine_streaming: KV cache allocation failed \xE2\x80\x94 out of memory.");
  }
  return TRANSCRIBE_OK;
}

// Builds the graph for n_tokens new tokens on top of n_past cached ones. On failure the returned
// graph and logits are null, though some inputs may already be set. The caller fills token_ids,
// pos_ids and, for more than one token, causal_mask after allocation.
DecoderGraph build_decoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                 std::int32_t n_tokens, std::int32_t n_past, std::int32_t n_enc, bool argmax_head,
                                 bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || n_enc <= 0 || n_past < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, n_enc);
    return g;
  }
  const std::int64_t n_kv = std::int64_t{n_past} + n_tokens;
  // Cross capacity is checked with kv.n_enc because that is the layer stride; n_enc only has to
  // stay within it.
  if (n_kv > kv.n_ctx || !self_fits(kv, h, 1) || n_enc > kv.n_enc || !cross_fits(kv, h, kv.n_enc, 1)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decoder_kv: n_kv=%d exceeds n_ctx=%d",
                   static_cast<int>(n_kv), kv.n_ctx);
    return g;
  }
  const bool first = n_past == 0;
  g.token_ids = graph_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, "dec.token_ids");
  g.pos_ids = graph_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  // One token may see every cached row and itself, so it needs no mask. Three tokens after 5
  // cached ones need a mask of [8, 3], uploaded as F32 and cast to F16 in the graph.
  if (n_tokens > 1) {
    g.causal_mask = graph_input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = transcribe_name_tensor(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  if (first) g.token_emb = kept(x, "dec.token_emb");
  // Scaling by 1 changes no value; it provides a separate tensor to carry the dec.embed_sum name.
  x = transcribe_name_tensor(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
  if (first) g.embed_sum = kept(x, "dec.embed_sum");

  const Heads s = heads_of(h);
  // The loop follows the loaded layers while the capacity checks use h.dec_n_layers, so both
  // counts must agree for the checks to cover every view.
  const std::int32_t n_layers = static_cast<std::int32_t>(w.dec_layers.size());
  for (std::int32_t l = 0; l < n_layers; ++l) {
    const DecoderLayerWeights& lw = w.dec_layers[static_cast<std::size_t>(l)];
    x = ggml_add(ctx, x,
                 self_attn_kv(ctx, graph, transcribe_layer_norm(ctx, x, lw.norm_self_w, nullptr), lw, s, kv, l,
                              g.pos_ids, mask, n_past, flash));
    x = ggml_add(ctx, x,
                 cross_attn(ctx, transcribe_layer_norm(ctx, x, lw.norm_cross_w, nullptr), lw, s, kv, l, n_enc, flash));
    x = ffn(ctx, x, lw, h);
    if (first && transcribe_dump_enabled() && dump_block_selected(l, n_layers)) {
      g.block_outs.emplace_back(l, kept(x, "dec.block." + std::to_string(l) + ".out"));
    }
  }
  x = transcribe_name_tensor(transcribe_layer_norm(ctx, x, w.dec_final_norm_w, nullptr), "dec.out_before_head");
  if (first) g.out_before_head = kept(x, "dec.out_before_head");
  ggml_tensor* raw = transcribe_name_tensor(ggml_mul_mat(ctx, w.lm_head, x), "dec.logits_raw");
  if (first) g.logits_raw = kept(raw, "dec.logits_raw");
  if (argmax_head) {
    ggml_tensor* last = raw;
    // Only the last token predicts what comes next. For 3 tokens the view starts 2 logit rows in,
    // which leaves one row and so a single id.
    if (n_tokens > 1) {
      last = ggml_cont(ctx, ggml_view_1d(ctx, raw, raw->ne[0], raw->nb[1] * static_cast<std::size_t>(n_tokens - 1)));
    }
    g.logits = raw;
    // Marked as an output so the allocator does not reuse its memory before decode_step dumps it.
    ggml_set_output(raw);
    g.argmax = transcribe_name_tensor(ggml_argmax(ctx, last), "dec.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
  } else {
    // Log-softmax keeps the order of the raw logits, so apart from rounding and ties both heads
    // choose the same token.
    g.logits = transcribe_name_tensor(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits");
    if (first) g.log_softmax = g.logits;
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  }
  g.graph = graph;
  return g;
}

std::int32_t host_argmax(const float* values, std::int64_t n) {
  std::int32_t best = 0;
  float best_value = -INFINITY;
  for (std::int64_t i = 0; i < n; ++i) {
    // The strict comparison keeps the earliest maximum: {1, 3, 3} gives 1. Empty input, or values
    // that are all NaN or negative infinity, gives 0.
    if (values[i] > best_value) {
      best_value = values[i];
      best = static_cast<std::int32_t>(i);
    }
  }
  return best;
}

// The graph is rebuilt on each call because n_past is fixed into its view offsets and lengths.
// first_step belongs with n_past 0, since the tensors it dumps are kept only there.
transcribe_status decode_step(MoonshineStreamingSession& s, std::int32_t n_past, std::int32_t token, bool first_step,
                              std::int32_t n_enc, const char* dump_name, std::int32_t* next) {
  constexpr std::int32_t n_tokens = 1;
  const MoonshineStreamingModel& m = s.streaming_model();
  if (const transcribe_status status = fresh_graph_context(
          s, 4 * moonshine::kMiB,
          "moonshine_streaming decode: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  const DecoderGraph g =
      build_decoder_graph(s.graph_ctx, m.weights, m.hparams, s.kv, n_tokens, n_past, n_enc, !first_step, s.flash_dec);
  if (g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status status = allocate_graph(
          s, g.graph, "moonshine_streaming decode: step graph allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Inputs have memory only once the graph is allocated, so the uploads sit between allocation and
  // compute. The position equals the cache row the token is written to.
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(std::int32_t));
  ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(std::int32_t));
  if (compute_graph(s, g.graph, nullptr) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
  }
  if (transcribe_dump_enabled()) {
    if (first_step) {
      dump_first_step(g);
    } else if (dump_name != nullptr) {
      dump_tensor(dump_name, g.logits, "decoder.logits_raw.gen");
    }
  }
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, next, 0, sizeof(std::int32_t));
  } else {
    const std::int64_t vocab = g.logits->ne[0];
    std::vector<float> logits(static_cast<std::size_t>(vocab));
    ggml_backend_tensor_get(g.logits, logits.data(), static_cast<std::size_t>(n_tokens - 1) * g.logits->nb[1],
                            logits.size() * sizeof(float));
    *next = host_argmax(logits.data(), vocab);
  }
  // Advanced only after a successful step, so a failed one leaves the count at the last complete
  // row.
  s.kv.n_past = n_past + n_tokens;
  return TRANSCRIBE_OK;
}

// Builds a one-token step whose shape depends only on window, n_frames and n_batch. Everything
// that changes between steps is an input, so the caller can run the same graph repeatedly while
// the rows in use fit in the window. A null graph reports failure.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                          std::int32_t window, std::int32_t n_frames, std::int32_t n_batch,
                                          bool flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || window <= 0 || n_frames <= 0 || n_batch <= 0) return g;
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming step(batched): requires flash path");
    return g;
  }
  if (window > kv.n_ctx || !self_fits(kv, h, n_batch) || !cross_fits(kv, h, n_frames, n_batch)) return g;
  g.window = window;
  g.n_batch = n_batch;
  g.token_ids = graph_input(ctx, GGML_TYPE_I32, n_batch, 1, 1, "step.token_ids");
  g.pos_ids = graph_input(ctx, GGML_TYPE_I32, n_batch, 1, 1, "step.pos_ids");
  g.kv_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch);
  ggml_set_name(g.kv_idx, "step.kv_idx");
  ggml_set_input(g.kv_idx);
  // One query row per utterance, broadcast over its heads and added to the attention scores: 0
  // keeps a row and negative infinity hides it. In a window of 8, an utterance writing row 3 after
  // rows 0 to 2 needs rows 0 to 3 open and 4 to 7 hidden.
  g.self_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, window, 1, 1, n_batch);
  ggml_set_name(g.self_mask, "step.self_mask");
  ggml_set_input(g.self_mask);
  g.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_frames, 1, 1, n_batch);
  ggml_set_name(g.cross_mask, "step.cross_mask");
  ggml_set_input(g.cross_mask);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepBatchedNodes, false);
  if (graph == nullptr) return g;
  const Heads s = heads_of(h);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);
  for (std::size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayerWeights& lw = w.dec_layers[l];
    const int layer = static_cast<int>(l);
    x = ggml_add(ctx, x,
                 self_attn_step_batched(ctx, graph, transcribe_layer_norm(ctx, x, lw.norm_self_w, nullptr), lw, s, kv,
                                        layer, g.pos_ids, g.kv_idx, g.self_mask, window, n_batch));
    // The shared batched cross block reads the same layout; its heads are not padded, which
    // changes no result.
    x = ggml_add(ctx, x,
                 transcribe_cross_attn_step_batched(ctx, transcribe_layer_norm(ctx, x, lw.norm_cross_w, nullptr),
                                                    kv.encdec_view(), g.cross_mask, lw.cross_q_w, nullptr,
                                                    lw.cross_out_w, nullptr, static_cast<int>(s.H),
                                                    static_cast<int>(s.D), layer, n_frames, n_batch));
    x = ffn(ctx, x, lw, h);
  }
  x = transcribe_layer_norm(ctx, x, w.dec_final_norm_w, nullptr);
  // The logits are [vocab, B], so argmax yields one id per utterance. Only the ids are marked as
  // output, which leaves the logits' memory free for reuse.
  g.argmax = transcribe_name_tensor(ggml_argmax(ctx, ggml_mul_mat(ctx, w.lm_head, x)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::moonshine_streaming
