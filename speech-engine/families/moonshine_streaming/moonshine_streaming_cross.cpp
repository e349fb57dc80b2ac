/*
 * Turns encoder frames into the keys and values the decoder's cross-attention reads. The adapter
 * adds a position row to each frame and brings it to decoder width; the result then reaches the
 * session's cache by one of two roads. fill_cross_kv projects and stores a whole utterance in one
 * graph, while cross_kv_proj appends the rows of new frames to host buffers and cross_kv_commit
 * later uploads all of them. Each run function makes a fresh graph context, builds, allocates,
 * sets the inputs and computes, in that order, and adds its time to decode_us on success. Both
 * roads end by setting cross_ready.
 */
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_cross.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/moonshine_streaming/detail/graph_helpers.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_graph_runner.h"

#include <numeric>
#include <string>

namespace transcribe::moonshine_streaming {
namespace {

// Upper bounds on graph nodes, which ggml does not let a graph exceed. project_into_cache adds six
// per layer: two products, two views and two copies.
constexpr std::size_t kSmallNodes = 4096;
constexpr std::size_t kBatchedNodes = 8192;
using moonshine::kMiB;

// Copies K and V of x [D, n·B] into layer l's cross rows, which start at l · n · B · D.
void project_into_cache(ggml_context* ctx, ggml_cgraph* graph, const MoonshineStreamingWeights& w,
                        const moonshine::KvCache& kv, ggml_tensor* x, std::int64_t rows_per_layer, std::int64_t D) {
  // Elements one layer takes in each cache tensor. Layers are packed by the rows in use, not by
  // the cache's capacity: with 10 rows of width 8, layer 2 starts at element 160. Another row
  // count moves every layer but the first, so whoever reads the cache must use the same count as
  // the last write.
  const std::int64_t count = rows_per_layer * D;
  // The callers' cross_fits check counts h.dec_n_layers, while this loop follows w.dec_layers. The
  // two must agree, or the check does not cover what is written here.
  for (std::size_t l = 0; l < w.dec_layers.size(); ++l) {
    const std::int64_t at = count * static_cast<std::int64_t>(l);
    ggml_tensor* k = ggml_mul_mat(ctx, w.dec_layers[l].cross_k_w, x);
    ggml_tensor* v = ggml_mul_mat(ctx, w.dec_layers[l].cross_v_w, x);
    // Nothing in the graph reads the copy, so it has to be expanded by name or it would not run.
    // The offset is in bytes of the cache's own element type, and ggml_cpy converts the product to
    // that type if they differ.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, count, bytes(kv.cross_k, at))));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, count, bytes(kv.cross_v, at))));
  }
}

}  // namespace

// Builds the graph without running it. On failure it returns with graph still unset, which is how
// run_adapter notices; the reason is in the log.
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, std::int32_t n_frames) {
  AdapterGraph g;
  if (ctx == nullptr || n_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), n_frames);
    return g;
  }
  g.encoder_in = graph_input(ctx, GGML_TYPE_F32, h.enc_d_model, n_frames, 1, "adapter.encoder_in");
  g.pos_ids = graph_input(ctx, GGML_TYPE_I32, n_frames, 1, 1, "adapter.pos_ids");
  g.pos_emb = transcribe_name_tensor(ggml_get_rows(ctx, w.adapter_pos_emb, g.pos_ids), "adapter.pos_emb");
  transcribe_dump_keep_output(g.pos_emb);
  // The sum is taken at encoder width, before any projection, so the rows of the position table
  // must be enc_d_model wide.
  ggml_tensor* y = ggml_add(ctx, g.encoder_in, g.pos_emb);
  // Without a projection the sum passes through unchanged, which works when both widths are equal.
  // If they differ, the decoder's K and V weights could not be applied to it, so the graph is
  // refused.
  if (h.adapter_has_proj) {
    y = ggml_mul_mat(ctx, w.adapter_proj, y);
  } else if (h.enc_d_model != h.dec_d_model) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", h.enc_d_model,
                   h.dec_d_model);
    return g;
  }
  g.out = transcribe_name_tensor(y, "adapter.out");
  // Marks the tensor as an output so that the allocator does not reuse its memory before
  // run_adapter reads it back.
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.pos_emb);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// One graph projects the frames and writes the cache, so there is no output to read back. The
// input must already have been through the adapter, since it is declared at decoder width.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                  const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                  std::int32_t n_frames) {
  CrossKvGraph g;
  if (ctx == nullptr || n_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), n_frames);
    return g;
  }
  // ggml aborts the process on a view that reaches past its tensor; checking the room first turns
  // that into an error the caller can return.
  if (!cross_fits(kv, h, n_frames, 1)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv: cache holds fewer than %d frames", n_frames);
    return g;
  }
  g.input = graph_input(ctx, GGML_TYPE_F32, h.dec_d_model, n_frames, 1, "dec.encoder_in_adapted");
  g.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  project_into_cache(ctx, g.graph, w, kv, g.input, n_frames, h.dec_d_model);
  return g;
}

// Same work as the single form for n_batch utterances, each taking n_frames_max rows. A refusal is
// not logged here, so the caller has to check graph and report it.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& h, const moonshine::KvCache& kv,
                                          std::int32_t n_frames_max, std::int32_t n_batch) {
  CrossKvGraph g;
  if (ctx == nullptr || n_frames_max <= 0 || n_batch <= 0 || !cross_fits(kv, h, n_frames_max, n_batch)) return g;
  g.input = graph_input(ctx, GGML_TYPE_F32, h.dec_d_model, n_frames_max, n_batch, "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kBatchedNodes, false);
  if (g.graph == nullptr) return g;
  // Lays the utterances end to end, so that one product per layer serves the whole batch. With 5
  // frames and 3 utterances a layer has 15 rows, and row 7 is frame 2 of utterance 1, counting
  // from zero.
  ggml_tensor* x = ggml_reshape_2d(ctx, g.input, h.dec_d_model, std::int64_t{n_frames_max} * n_batch);
  project_into_cache(ctx, g.graph, w, kv, x, std::int64_t{n_frames_max} * n_batch, h.dec_d_model);
  return g;
}

// Leaves the cache alone: K and V come out as graph outputs, so frames can be projected as they
// arrive, before the total number of rows is known.
CrossKvGraph build_cross_kv_proj_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                       const MoonshineStreamingHParams& h, std::int32_t n_frames) {
  CrossKvGraph g;
  if (ctx == nullptr || n_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
    return g;
  }
  g.input = graph_input(ctx, GGML_TYPE_F32, h.dec_d_model, n_frames, 1, "dec.encoder_in_adapted.proj");
  g.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return g;
  }
  for (std::size_t l = 0; l < w.dec_layers.size(); ++l) {
    const std::string index = std::to_string(l);
    ggml_tensor* k =
        transcribe_name_tensor(ggml_mul_mat(ctx, w.dec_layers[l].cross_k_w, g.input), ("xkv.proj.k." + index).c_str());
    ggml_tensor* v =
        transcribe_name_tensor(ggml_mul_mat(ctx, w.dec_layers[l].cross_v_w, g.input), ("xkv.proj.v." + index).c_str());
    // All layers are read after the whole graph has run. Without the output mark, memory of an
    // early layer could be reused for a later one.
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(g.graph, k);
    ggml_build_forward_expand(g.graph, v);
    // Pushed in layer order, since cross_kv_proj pairs entry l with host buffer l.
    g.k_outputs.push_back(k);
    g.v_outputs.push_back(v);
  }
  return g;
}

// The counterpart of the projection graph: it needs no weights, as its inputs are finished K and V
// rows, and it does nothing but copy them into the cache.
CrossKvGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& h,
                                         const moonshine::KvCache& kv, std::int32_t n_frames) {
  CrossKvGraph g;
  const bool cache = kv.cross_k != nullptr && kv.cross_v != nullptr;
  if (ctx == nullptr || n_frames <= 0 || !cache) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                   static_cast<void*>(ctx), n_frames, cache ? "ok" : "null");
    return g;
  }
  if (!cross_fits(kv, h, n_frames, 1)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: cache holds fewer than %d frames",
                   n_frames);
    return g;
  }
  g.graph = ggml_new_graph_custom(ctx, kSmallNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return g;
  }
  // Widened before the multiplication, so a long input cannot overflow 32 bits. The layout must
  // match the one project_into_cache writes, with layer l at l · count.
  const std::int64_t count = std::int64_t{n_frames} * h.dec_d_model;
  for (std::int32_t l = 0; l < h.dec_n_layers; ++l) {
    const std::string index = std::to_string(l);
    ggml_tensor* k = graph_input(ctx, GGML_TYPE_F32, h.dec_d_model, n_frames, 1, ("xkv.commit.k_in." + index).c_str());
    ggml_tensor* v = graph_input(ctx, GGML_TYPE_F32, h.dec_d_model, n_frames, 1, ("xkv.commit.v_in." + index).c_str());
    const std::int64_t at = count * l;
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.cross_k, count, bytes(kv.cross_k, at))));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.cross_v, count, bytes(kv.cross_v, at))));
    g.k_inputs.push_back(k);
    g.v_inputs.push_back(v);
  }
  return g;
}

// Runs the adapter on n_frames frames, whose first one has the absolute position first_position,
// so a stream can be fed in pieces with its numbering carried on. frames must hold n_frames ·
// enc_d_model floats, which cannot be checked from the pointer. adapted is emptied first and stays
// empty on any error.
transcribe_status run_adapter(MoonshineStreamingSession& s, const float* frames, std::int32_t n_frames,
                              std::int32_t first_position, bool dump, std::vector<float>& adapted) {
  adapted.clear();
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (frames == nullptr || n_frames < 1 || first_position < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingModel& m = s.streaming_model();
  const MoonshineStreamingHParams& h = m.hparams;
  // The position table has one row per position; no index may select a row past it.
  if (std::int64_t{first_position} + n_frames > h.max_position_embeddings) {
    // With a table of 100 rows, first position 90 and 10 frames use rows 90 to 99 and pass; an
    // eleventh frame would need row 100 and ends here. The sum is taken in 64 bits so that it
    // cannot wrap and slip under the limit.
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "moonshine_streaming adapter: positions %d to %lld lie outside the position table (%d rows)",
                first_position, static_cast<long long>(std::int64_t{first_position} + n_frames - 1),
                h.max_position_embeddings);
  }
  const std::int64_t start = ggml_time_us();
  if (const transcribe_status status = fresh_graph_context(
          s, 4 * kMiB, "moonshine_streaming adapter: compute context allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  const AdapterGraph g = build_adapter_graph(s.graph_ctx, m.weights, h, n_frames);
  // A graph that could not be built is reported with the load error code, whatever the cause; the
  // builder's log line has the details.
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status status = allocate_graph(
          s, g.graph, "moonshine_streaming adapter: graph allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Input tensors have no memory until the graph is allocated, so the data can be set no earlier
  // than here.
  ggml_backend_tensor_set(g.encoder_in, frames, 0,
                          static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(h.enc_d_model) * sizeof(float));
  std::vector<std::int32_t> positions(static_cast<std::size_t>(n_frames));
  // Four frames from first position 20 get the ids 20, 21, 22 and 23.
  std::iota(positions.begin(), positions.end(), first_position);
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  if (const transcribe_status status = compute_graph(s, g.graph, "moonshine_streaming adapter: compute failed");
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (dump && transcribe_dump_enabled()) {
    dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", g.out, "adapter.out");
  }
  // The result is at decoder width, one frame after another, which is the layout cross_kv_proj and
  // fill_cross_kv take as input.
  adapted.resize(static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(h.dec_d_model));
  ggml_backend_tensor_get(g.out, adapted.data(), 0, adapted.size() * sizeof(float));
  s.decode_us += ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

// Projects the new frames alone and appends their rows to each layer's host buffer; earlier rows
// stay as they are. Every call therefore has to bring the frames that directly follow those of the
// call before.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const float* adapted, std::int32_t n_frames,
                                std::vector<std::vector<float>>& host_k, std::vector<std::vector<float>>& host_v) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (adapted == nullptr || n_frames <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingModel& m = s.streaming_model();
  const MoonshineStreamingHParams& h = m.hparams;
  const std::size_t n_layers = static_cast<std::size_t>(h.dec_n_layers);
  // The outer vectors must already have one entry per decoder layer, even before the first call,
  // as they are not resized here.
  if (host_k.size() != n_layers || host_v.size() != n_layers) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                host_k.size(), host_v.size(), h.dec_n_layers);
  }
  const std::int64_t start = ggml_time_us();
  if (const transcribe_status status = fresh_graph_context(
          s, 8 * kMiB,
          "moonshine_streaming cross_kv_proj: compute context allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  const CrossKvGraph g = build_cross_kv_proj_graph(s.graph_ctx, m.weights, h, n_frames);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status status = allocate_graph(
          s, g.graph, "moonshine_streaming cross_kv_proj: graph allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  const std::size_t count = static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(h.dec_d_model);
  ggml_backend_tensor_set(g.input, adapted, 0, count * sizeof(float));
  if (const transcribe_status status = compute_graph(s, g.graph, "moonshine_streaming cross_kv_proj: compute failed");
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Read everything first, so a failure appends nothing.
  std::vector<float> k_rows(count * n_layers);
  std::vector<float> v_rows(count * n_layers);
  for (std::size_t l = 0; l < n_layers; ++l) {
    ggml_backend_tensor_get(g.k_outputs[l], k_rows.data() + l * count, 0, count * sizeof(float));
    ggml_backend_tensor_get(g.v_outputs[l], v_rows.data() + l * count, 0, count * sizeof(float));
  }
  // Each layer's slice goes to the end of its own buffer. With 4 frames of width 8, count is 32
  // and layer 2 takes elements 64 to 95; after two such calls every buffer holds 64 floats, which
  // is what a commit of 8 frames expects.
  for (std::size_t l = 0; l < n_layers; ++l) {
    const auto from = static_cast<std::ptrdiff_t>(l * count);
    const auto to = static_cast<std::ptrdiff_t>((l + 1) * count);
    host_k[l].insert(host_k[l].end(), k_rows.begin() + from, k_rows.begin() + to);
    host_v[l].insert(host_v[l].end(), v_rows.begin() + from, v_rows.begin() + to);
  }
  s.decode_us += ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

// Uploads the host rows of all layers to the cache. n_frames is the total gathered so far, not the
// number of new frames: growing from 4 to 8 frames of width 8 moves the start of layer 1 from
// element 32 to 64, so the whole cache content is written again.
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, std::int32_t n_frames,
                                  const std::vector<std::vector<float>>& host_k,
                                  const std::vector<std::vector<float>>& host_v) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (n_frames <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingModel& m = s.streaming_model();
  const MoonshineStreamingHParams& h = m.hparams;
  const std::size_t n_layers = static_cast<std::size_t>(h.dec_n_layers);
  if (host_k.size() != n_layers || host_v.size() != n_layers) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::size_t count = static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(h.dec_d_model);
  // The sizes must match exactly. A buffer that is too short would be read past its end below, and
  // one that is too long means n_frames does not count all the rows.
  for (std::size_t l = 0; l < n_layers; ++l) {
    if (host_k[l].size() != count || host_v[l].size() != count) {
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                  "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                  static_cast<int>(l), host_k[l].size(), host_v[l].size(), count);
    }
  }
  const std::int64_t start = ggml_time_us();
  if (const transcribe_status status = fresh_graph_context(
          s, 8 * kMiB,
          "moonshine_streaming cross_kv_commit: compute context allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  const CrossKvGraph g = build_cross_kv_commit_graph(s.graph_ctx, h, s.kv, n_frames);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status status = allocate_graph(
          s, g.graph, "moonshine_streaming cross_kv_commit: graph allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  for (std::size_t l = 0; l < n_layers; ++l) {
    ggml_backend_tensor_set(g.k_inputs[l], host_k[l].data(), 0, count * sizeof(float));
    ggml_backend_tensor_set(g.v_inputs[l], host_v[l].data(), 0, count * sizeof(float));
  }
  if (const transcribe_status status = compute_graph(s, g.graph, "moonshine_streaming cross_kv_commit: compute failed");
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Set after the compute has succeeded, so that the flag is not raised by a commit that failed on
  // the way.
  s.kv.cross_ready = true;
  s.decode_us += ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

// The direct road for a whole utterance, with no host copy of K and V. It does not poll for an
// abort or check its arguments itself; a frame count that is not positive or does not fit the
// cache is caught by the builder and comes back as the load error.
transcribe_status fill_cross_kv(MoonshineStreamingSession& s, const std::vector<float>& adapted,
                                std::int32_t n_frames) {
  const MoonshineStreamingModel& m = s.streaming_model();
  const std::int64_t start = ggml_time_us();
  if (const transcribe_status status = fresh_graph_context(
          s, 4 * kMiB,
          "moonshine_streaming decode: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  const CrossKvGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, n_frames);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status status = allocate_graph(
          s, g.graph, "moonshine_streaming decode: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
      status != TRANSCRIBE_OK) {
    return status;
  }
  // The byte count comes from the vector and not from n_frames, so adapted must hold exactly
  // n_frames · dec_d_model floats: fewer would leave the last frames unset, and more would not fit
  // the tensor.
  ggml_backend_tensor_set(g.input, adapted.data(), 0, adapted.size() * sizeof(float));
  if (const transcribe_status status = compute_graph(s, g.graph, "moonshine_streaming decode: cross_kv compute failed");
      status != TRANSCRIBE_OK) {
    return status;
  }
  s.kv.cross_ready = true;
  s.decode_us += ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
