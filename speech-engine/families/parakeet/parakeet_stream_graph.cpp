/*
 * Builds the ggml graph that encodes one chunk of a cache-aware stream. Mel frames pass through
 * the subsampling front, lose the encoder frames that repeat earlier audio, and run through the
 * conformer blocks, where a per-layer callback connects each block to its caches. The caller
 * supplies the cache inputs in CacheIo, gets the matching output tensors back in the same record,
 * and has to fill the mel, mask and, if present, position inputs before computing. Nothing is
 * computed here.
 */
#include "speech-engine/families/parakeet/parakeet_stream_graph.h"

#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <cstdio>

namespace transcribe::parakeet {
namespace {

// Node capacity reserved in the context for the graph; ggml does not grow a graph later, so more
// layers or more operations per block have to fit within it.
constexpr std::size_t kStreamGraphNodes = 8192;

ggml_tensor* new_f32(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  if (t != nullptr) ggml_set_name(t, name);
  return t;
}

// The output flag stops ggml's graph allocator from reusing the tensor's memory for later nodes,
// so the next cache contents can still be read after the compute. The pattern must hold exactly
// one integer conversion, for the layer.
ggml_tensor* layer_output(ggml_context* ctx, const char* pattern, std::int32_t layer, std::int64_t ne0,
                          std::int64_t ne1) {
  char name[GGML_MAX_NAME];
  std::snprintf(name, sizeof name, pattern, layer);
  ggml_tensor* t = new_f32(ctx, name, ne0, ne1);
  if (t != nullptr) ggml_set_output(t);
  return t;
}

// Partly filled lists count as absent, so the callback can index every layer without checking for
// null.
bool complete(const std::vector<ggml_tensor*>& list, std::int32_t n) {
  if (static_cast<std::int32_t>(list.size()) != n) return false;
  for (const ggml_tensor* t : list) {
    if (t == nullptr) return false;
  }
  return true;
}

}  // namespace

EncoderGraph build_streaming_encoder_graph(ggml_context* ctx, const ParakeetTensors& tensors, const ParakeetHParams& h,
                                           std::int32_t n_mel_frames, std::int32_t drop_extra, CacheIo& io,
                                           std::int32_t kv_code, const char* backend_name) {
  const conformer::ConvFlags flags = encoder_conv_flags(h, backend_name);
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return {};
  }
  if (h.subsampling_factor != 8) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   h.subsampling_factor);
    return {};
  }
  if (h.att_context_style != kStyleChunkedLimited) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return {};
  }
  if (!complete(io.channel_in, h.n_layers) || !complete(io.time_in, h.n_layers)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                   "time=%zu)",
                   h.n_layers, io.channel_in.size(), io.time_in.size());
    return {};
  }
  EncoderGraph g;
  g.mel_in = new_f32(ctx, "stream.mel.in", n_mel_frames, h.num_mels);
  if (g.mel_in == nullptr) return {};
  ggml_set_input(g.mel_in);
  ggml_tensor* x = conformer::pre_encode(ctx, tensors.pre_encode, g.mel_in, flags, "stream.enc.pre_encode",
                                         "parakeet stream", nullptr);
  if (x == nullptr) return {};
  g.pre_encode_out = x;
  // Scaling by the square root of the model width, for example 32 for a width of 1024, comes after
  // pre_encode_out is recorded, so that tensor holds the unscaled frames.
  if (h.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(h.d_model)));
  if (drop_extra > 0) {
    // At least one frame must remain, since the mask and position sizes below are derived from
    // what is left.
    if (drop_extra >= x->ne[1]) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                     static_cast<long long>(x->ne[1]));
      return {};
    }
    // The view skips the first drop_extra rows by byte offset, and the copy makes the remaining
    // frames a contiguous tensor of their own.
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], x->ne[1] - drop_extra, x->nb[1],
                                    static_cast<std::size_t>(drop_extra) * x->nb[1]));
  }
  const std::int64_t t_new = x->ne[1];
  // Cache sizes are read from layer 0 and used for all layers, so the caches of every layer must
  // have the same shape.
  const std::int64_t m = io.channel_in[0]->ne[1];
  const std::int64_t c = io.time_in[0]->ne[0];
  const bool kv_mode = !transcribe_dump_enabled() && complete(io.k_in, h.n_layers) && complete(io.v_in, h.n_layers);
  // Relative offsets run from m + t_new - 1 frames back to t_new - 1 ahead. For m = 70 and t_new =
  // 2 that is 71 down to -1, or 73 positions.
  const std::int64_t n_positions = m + 2 * t_new - 1;
  const bool cached_positions = io.pos_proj_len == n_positions && complete(io.pos_proj, h.n_layers);
  // With usable projections no position input is created, so the caller must check pos_emb before
  // filling it. A chunk with another frame count needs another length and falls back to the table.
  if (!cached_positions) {
    g.pos_emb = new_f32(ctx, "stream.pos_emb.in", h.d_model, n_positions);
    if (g.pos_emb == nullptr) return {};
    ggml_set_input(g.pos_emb);
  }
  // The key columns are the inner dimension, which matches the row-by-row layout that
  // fill_stream_chunk_mask produces.
  g.chunked_mask = new_f32(ctx, "stream.attn.chunked_mask.in", m + t_new, t_new);
  if (g.chunked_mask == nullptr) return {};
  ggml_set_input(g.chunked_mask);
  g.graph = ggml_new_graph_custom(ctx, kStreamGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return {};
  }

  conformer::EncoderConfig config = encoder_block_config(h, flags, kv_code);
  config.context_left = -1;
  config.context_right = -1;
  config.attention_kind = conformer::kAttentionChunked;
  config.mask_a = g.chunked_mask;
  // The convolution looks back over the time cache and never ahead.
  config.conv_pad_left = static_cast<std::int32_t>(c);
  // Left and right padding add up to the kernel size minus one, which keeps the frame count
  // unchanged. A kernel of 9 with a cache of 8 leaves 0 on the right.
  config.conv_pad_right = h.conv_kernel - 1 - static_cast<std::int32_t>(c);
  config.graph = g.graph;

  const std::size_t n = static_cast<std::size_t>(h.n_layers);
  // Resetting the lists removes tensors from an earlier graph when the record is reused. Empty
  // k_out and v_out show that channel mode was chosen; in K/V mode channel_out keeps null entries.
  io.channel_out.assign(n, nullptr);
  io.time_out.assign(n, nullptr);
  io.k_out.assign(kv_mode ? n : 0, nullptr);
  io.v_out.assign(kv_mode ? n : 0, nullptr);
  bool outputs_ok = true;
  // The callback returns nothing, so a failed allocation is remembered in outputs_ok and checked
  // once the blocks are built.
  auto per_layer = [&](std::int32_t i, conformer::EncoderConfig& layer) {
    const std::size_t k = static_cast<std::size_t>(i);
    io.time_out[k] = layer_output(ctx, "stream.cache_tm_out.%d", i, c, h.d_model);
    if (kv_mode) {
      io.k_out[k] = layer_output(ctx, "stream.cache_k_out.%d", i, h.d_model, m);
      io.v_out[k] = layer_output(ctx, "stream.cache_v_out.%d", i, h.d_model, m);
      outputs_ok = outputs_ok && io.k_out[k] != nullptr && io.v_out[k] != nullptr;
      layer.k_cache = io.k_in[k];
      layer.v_cache = io.v_in[k];
      layer.k_cache_out = io.k_out[k];
      layer.v_cache_out = io.v_out[k];
    } else {
      io.channel_out[k] = layer_output(ctx, "stream.cache_ch_out.%d", i, h.d_model, m);
      outputs_ok = outputs_ok && io.channel_out[k] != nullptr;
      layer.attn_input_cache_out = io.channel_out[k];
    }
    outputs_ok = outputs_ok && io.time_out[k] != nullptr;
    layer.attn_input_cache = io.channel_in[k];
    layer.conv_cache = io.time_in[k];
    layer.conv_cache_out = io.time_out[k];
    if (cached_positions) layer.pos_projection = io.pos_proj[k];
  };
  x = run_encoder_blocks(ctx, x, g.pos_emb, tensors, h, config, false, g, per_layer);
  // On this failure the output lists in io may already hold tensors of the abandoned graph; they
  // are usable only if the returned graph is not empty.
  if (x == nullptr || !outputs_ok) return {};
  ggml_set_name(x, "enc.final");
  transcribe_dump_keep_output(x);
  g.final = x;
  if (!finish_encoder_output(ctx, tensors, h, 1, g)) return {};
  expand_encoder_output(g);
  return g;
}

}  // namespace transcribe::parakeet
