// The batched decoder pass of the beams and the copies of rows between their slots.

#include "whisper-compat/detail/beam_pass.h"

#include "whisper-compat/detail/caches.h"
#include "whisper-compat/detail/full_call.h"
#include "whisper-compat/detail/time_units.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/families/whisper/detail/graph_ops.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include <algorithm>
#include <chrono>

namespace whisper_compat {
namespace {

namespace tw = transcribe::whisper;
namespace tb = transcribe::blocks;

// Room for the node metadata of a pass over the most beams of a pass and the deepest decoder (the
// size the other passes ask for, so the context is not remade between them).
constexpr std::size_t kBeamGraphCtxBytes = 16u << 20;
// From eight activation rows on, products of plain float weights take a blocked GEMM whose sums
// round differently from one row's dot product; a step of more beams runs in several passes.
constexpr std::size_t kMaxBeamsPerPass = 7;

// One pass's input tensors, its output and the graph itself. A null graph is how build reports
// that it could not make one.
struct BeamGraph {
  ggml_tensor* tokens = nullptr;     // I32 [n]
  ggml_tensor* positions = nullptr;  // I32 [n]
  ggml_tensor* rows = nullptr;       // I64 [n, n_layers]: where each beam's new row goes, per block
  // Stays null when the encoder rows fill the cross cache or the cache has no padding; run_pass
  // then uploads no mask.
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* logits = nullptr;  // F32 [V, n]
  ggml_cgraph* graph = nullptr;
};

// Rows [0, n) of every block from the first cache's self rows or a slot into slot `to`.
void add_copy(ggml_context* g, ggml_cgraph* graph, const tw::WhisperKVCache& first, const BeamRows& rows,
              const SlotCopy& copy, std::int32_t n) {
  // The rows of one block lie back to back, so n rows of width d can be copied as a single flat
  // run.
  const std::int64_t elements = std::int64_t{n} * rows.d;
  for (int l = 0; l < rows.n_layers; ++l) {
    const std::size_t to = rows.offset(copy.to, l, 0);
    for (const auto& [prompt, beams] : {std::pair{first.self_k, rows.k}, std::pair{first.self_v, rows.v}}) {
      ggml_tensor* from = nullptr;
      if (copy.from == kPromptRows) {
        // The first cache is flat, block after block with n_ctx rows each. With n_ctx 448 and d
        // 384, block 2 starts at element 2 * 448 * 384 = 344064, which the element size turns into
        // bytes.
        const std::size_t at = static_cast<std::size_t>(l) * first.n_ctx * rows.d * ggml_element_size(prompt);
        from = ggml_view_1d(g, prompt, elements, at);
      } else {
        from = ggml_view_1d(g, beams, elements, rows.offset(copy.from, l, 0));
      }
      // Nothing later takes the copy's result as an operand, so it has to be put into the graph by
      // hand. Doing it here also places it ahead of all nodes that read or extend the slot.
      ggml_build_forward_expand(graph, ggml_cpy(g, from, ggml_view_1d(g, beams, elements, to)));
    }
  }
}

// Each beam's query over its own slot's rows [0, n_past], merged back into [D, n].
ggml_tensor* self_attention(ggml_context* g, const BeamRows& rows, ggml_tensor* q, int layer, std::int32_t n_heads,
                            const std::vector<BeamStep>& steps, bool flash) {
  // Beams may stand at different lengths, so each gets its own attention over exactly its own
  // rows. With one query per beam and views that end at the newest row, no causal mask is needed.
  const std::int64_t d = q->ne[0];
  const std::int64_t hd = d / n_heads;
  const std::size_t es = ggml_element_size(rows.k);
  ggml_tensor* merged = nullptr;
  for (std::size_t b = 0; b < steps.size(); ++b) {
    ggml_tensor* column = ggml_view_2d(g, q, d, 1, q->nb[1], b * q->nb[1]);
    ggml_tensor* heads = tb::split_heads(g, column, n_heads);
    const std::size_t at = rows.offset(steps[b].slot, layer, 0);
    // The extra row is the one this same pass writes at index n_past, so a beam also attends to
    // its current token.
    const std::int32_t n_kv = steps[b].n_past + 1;
    // A stored row holds its heads side by side. The view steps d elements from row to row and hd
    // from head to head: with d 384 and 6 heads, hd is 64 and head 2 starts 128 elements into each
    // row.
    ggml_tensor* keys = ggml_view_3d(g, rows.k, hd, n_kv, n_heads, d * es, hd * es, at);
    ggml_tensor* values = ggml_view_3d(g, rows.v, hd, n_kv, n_heads, d * es, hd * es, at);
    ggml_tensor* out = tb::attention_core(g, heads, keys, values, nullptr, flash);
    // Joining along dimension 1 in step order keeps column b of the result with steps[b], which
    // the residual sum and the logits rely on.
    merged = merged == nullptr ? out : ggml_concat(g, merged, out, 1);
  }
  return merged;
}

// Builds the whole pass: slot copies first, then the inputs, then the decoder blocks, then the
// logits. The inputs are only declared here; run_pass fills them once the graph has memory.
BeamGraph build(ggml_context* g, const tw::WhisperModel& model, tw::WhisperKVCache& first, const BeamRows& rows,
                const std::vector<SlotCopy>& copies, const std::vector<BeamStep>& steps, std::int32_t n_enc,
                bool flash) {
  const tw::WhisperTensors& t = model.tensors;
  const tw::WhisperHParams& h = model.hparams;
  const auto n = static_cast<std::int64_t>(steps.size());
  const auto n_layers = static_cast<std::int64_t>(t.dec_layers.size());
  BeamGraph bg;
  // The node budget grows with the per-beam attention branches and with the copies. For 4 blocks,
  // 5 beams and 2 copies it is 1024 + 4 * (96 + 120) + 4 * 4 * 2 * 2 = 1952. Adding operations to
  // a block or to self_attention means checking this sum again.
  const auto nodes = static_cast<std::size_t>(1024 + n_layers * (96 + 24 * n) +
                                              4 * n_layers * 2 * static_cast<std::int64_t>(copies.size()));
  bg.graph = ggml_new_graph_custom(g, nodes, false);
  if (bg.graph == nullptr) {
    return bg;
  }
  for (const SlotCopy& copy : copies) {
    // Each pass is handed the full copy list and takes only the copies whose target slot it steps.
    // A copy into a slot that no step uses is never made.
    const auto step = std::find_if(steps.begin(), steps.end(), [&](const BeamStep& s) { return s.slot == copy.to; });
    if (step != steps.end()) {
      // Only the rows before the target's n_past are copied; row n_past itself is written by this
      // pass.
      add_copy(g, bg.graph, first, rows, copy, step->n_past);
    }
  }
  bg.tokens = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  bg.positions = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  // Indices are stored block by block, so each block below can take its n entries as one
  // contiguous view.
  bg.rows = ggml_new_tensor_2d(g, GGML_TYPE_I64, n, n_layers);
  for (ggml_tensor* input : {bg.tokens, bg.positions, bg.rows}) {
    ggml_set_input(input);
  }
  const std::int64_t cross_rows = first.n_cross_pad > 0 ? first.n_cross_pad : n_enc;
  // The padded cross rows past n_enc belong to no audio and must be masked. With 1500 encoder rows
  // padded to 1536, the last 36 columns of each beam's mask row are concerned.
  if (first.n_cross_pad > 0 && n_enc < first.n_cross_pad) {
    bg.cross_mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, cross_rows, n);
    ggml_set_input(bg.cross_mask);
  }
  ggml_tensor* cross_mask = tw::detail::f16_mask(g, bg.cross_mask);
  // Each beam looks up its own position, so beams of different lengths can share the batch.
  ggml_tensor* hidden =
      ggml_add(g, ggml_get_rows(g, t.dec_token_embd, bg.tokens), ggml_get_rows(g, t.dec_pos_emb, bg.positions));
  for (std::int64_t l = 0; l < n_layers; ++l) {
    const tw::WhisperDecoderLayer& layer = t.dec_layers[static_cast<std::size_t>(l)];
    const int block = static_cast<int>(l);
    ggml_tensor* normed = transcribe::transcribe_layer_norm(g, hidden, layer.norm_self_w, layer.norm_self_b);
    ggml_tensor* q = tb::linear(g, normed, layer.self_q_w, layer.self_q_b);
    // The key projection has no bias tensor, unlike the query and value projections beside it.
    ggml_tensor* k = ggml_mul_mat(g, layer.self_k_w, normed);
    ggml_tensor* v = tb::linear(g, normed, layer.self_v_w, layer.self_v_b);
    // The new rows go in before the attention reads the slots.
    ggml_tensor* at = ggml_view_1d(g, bg.rows, n, static_cast<std::size_t>(l) * bg.rows->nb[1]);
    // The attention views rows.k and rows.v directly, not the results of these writes, so the
    // graph holds no dependency between them. Only the order of insertion makes the write come
    // first; moving these two lines below the attention's own insertion would let it read stale
    // rows.
    ggml_build_forward_expand(bg.graph, ggml_set_rows(g, rows.k, k, at));
    ggml_build_forward_expand(bg.graph, ggml_set_rows(g, rows.v, v, at));
    ggml_tensor* attended = self_attention(g, rows, q, block, h.dec_n_heads, steps, flash);
    hidden = ggml_add(g, hidden, tb::linear(g, attended, layer.self_out_w, layer.self_out_b));
    normed = transcribe::transcribe_layer_norm(g, hidden, layer.norm_cross_w, layer.norm_cross_b);
    // The cross keys and values come from the first cache for every beam, since all beams decode
    // the same audio; only the self rows need slots.
    hidden = ggml_add(g, hidden,
                      tw::cross_attn_cached(g, layer, first, normed, block, n_enc, h.dec_n_heads, cross_mask, flash));
    normed = transcribe::transcribe_layer_norm(g, hidden, layer.norm_ffn_w, layer.norm_ffn_b);
    hidden =
        ggml_add(g, hidden, tw::detail::feed_forward(g, normed, layer.fc1_w, layer.fc1_b, layer.fc2_w, layer.fc2_b));
  }
  ggml_tensor* normed = transcribe::transcribe_layer_norm(g, hidden, t.dec_final_norm_w, t.dec_final_norm_b);
  // The token embedding matrix serves again as the output projection, giving one column of
  // vocabulary scores per beam.
  bg.logits = ggml_mul_mat(g, t.dec_token_embd, normed);
  // Marked as output so that the allocator does not reuse its memory before run_pass has read it.
  ggml_set_output(bg.logits);
  ggml_build_forward_expand(bg.graph, bg.logits);
  return bg;
}

// One pass over at most kMaxBeamsPerPass steps.
void run_pass(whisper_context& ctx, whisper_state& state, const std::vector<SlotCopy>& copies,
              const std::vector<BeamStep>& steps) {
  tw::WhisperSession& session = *state.ws;
  tw::WhisperKVCache& first = state.caches[0];
  const BeamRows& rows = state.beam_rows;
  // Every failure in this function is raised as the same CallError code, so callers tell the
  // causes apart by the log only.
  if (!tw::ensure_compute_ctx(session, kBeamGraphCtxBytes)) {
    throw CallError{-9};
  }
  const BeamGraph g =
      build(session.compute_ctx, *ctx.model, first, rows, copies, steps, state.cache_n_cross, session.flash_dec);
  if (g.graph == nullptr || !tw::allocate_graph(session, g.graph)) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_decode_internal: failed to build the beams' decoder pass\n");
    throw CallError{-9};
  }
  const std::size_t n = steps.size();
  std::vector<std::int32_t> tokens(n);
  std::vector<std::int32_t> positions(n);
  // Laid out like the tensor [n, n_layers], beam index fastest. With 3 beams, block 2 of beam 1
  // goes to entry 2 * 3 + 1 = 7.
  std::vector<std::int64_t> at(n * static_cast<std::size_t>(rows.n_layers));
  for (std::size_t b = 0; b < n; ++b) {
    tokens[b] = steps[b].token;
    positions[b] = steps[b].n_past;
    for (int l = 0; l < rows.n_layers; ++l) {
      at[static_cast<std::size_t>(l) * n + b] = rows.row(steps[b].slot, l, steps[b].n_past);
    }
  }
  // The inputs have memory only after allocate_graph, so the uploads cannot move above it.
  tw::set_input(g.tokens, tokens.data(), tokens.size() * sizeof(std::int32_t));
  tw::set_input(g.positions, positions.data(), positions.size() * sizeof(std::int32_t));
  tw::set_input(g.rows, at.data(), at.size() * sizeof(std::int64_t));
  if (g.cross_mask != nullptr) {
    // The mask's width is the padded row count, while cache_n_cross is the count of real encoder
    // rows.
    const std::vector<float> cross = tw::cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]),
                                                         static_cast<std::int32_t>(n), state.cache_n_cross);
    tw::set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
  }
  if (!tw::compute_graph(session, g.graph)) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_decode_internal: failed to compute the beams' decoder pass\n");
    throw CallError{-9};
  }
  for (std::size_t b = 0; b < n; ++b) {
    // Column b goes to the vector that steps[b].logits points at, so each step must carry a valid
    // pointer that outlives the pass.
    tw::read_logits_row(g.logits, static_cast<std::int32_t>(b), *steps[b].logits);
  }
}

}  // namespace

// Takes row count and element type from the first cache, so that add_copy moves rows between
// tensors of the same layout. The first cache must therefore exist before this is called. False
// means that the slots could not be allocated.
bool use_beam_rows(whisper_context& ctx, whisper_state& state, int n_slots) {
  const tw::WhisperHParams& h = ctx.model->hparams;
  const tw::WhisperKVCache& first = state.caches[0];
  return reserve_beam_rows(state.beam_rows, ctx.model->primary_backend, first.n_ctx, h.dec_d_model, h.dec_n_layers,
                           n_slots, first.self_k->type);
}

// Advances every beam by one token and leaves each beam's scores in its step's vector.
// use_beam_rows must have reserved the slots first. A failed pass throws, so the passes before it
// have already written their rows and logits.
void decode_beams(whisper_context& ctx, whisper_state& state, const std::vector<SlotCopy>& copies,
                  const std::vector<BeamStep>& steps) {
  const std::int64_t start = now_us();
  // Rounds up: 8 steps give (8 + 6) / 7 = 2 passes. With no steps there is no pass, and the copies
  // are not made either.
  const std::size_t n_passes = (steps.size() + kMaxBeamsPerPass - 1) / kMaxBeamsPerPass;
  for (std::size_t p = 0; p < n_passes; ++p) {
    // Even shares, so two passes of four rather than seven and one.
    const std::size_t from = steps.size() * p / n_passes;
    // The next pass starts from this same expression, so the ranges meet without gap or overlap.
    // Fifteen steps in three passes split at 0, 5, 10 and 15, and no share exceeds the limit.
    const std::size_t to = steps.size() * (p + 1) / n_passes;
    const std::vector<BeamStep> part(steps.begin() + static_cast<std::ptrdiff_t>(from),
                                     steps.begin() + static_cast<std::ptrdiff_t>(to));
    run_pass(ctx, state, copies, part);
    // Counts passes, not beams or tokens.
    state.timings.n_decode += 1;
  }
  state.timings.decode_us += now_us() - start;
}

}  // namespace whisper_compat
