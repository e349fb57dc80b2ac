// The cache-aware stream: every chunk of new log-mel frames is encoded once, its attention and
// convolution context coming from per-layer caches of the chunks before it, and its encoder
// frames are decoded by the streaming transducer whose predictor state carries over.
#include "speech-engine/blocks/conformer/relative_positions.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"
#include "speech-engine/families/parakeet/parakeet_session_compute.h"
#include "speech-engine/families/parakeet/parakeet_stream_graph.h"
#include "speech-engine/families/parakeet/parakeet_stream_steps.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace transcribe::parakeet {
namespace {

// Context size for one chunk's streaming encoder graph, reset for every chunk.
constexpr std::size_t kChunkCtxBytes = 16u * 1024u * 1024u;
// Size of the short-lived context in which fill_pos_proj_cache builds its projection graph; freed
// before that method returns.
constexpr std::size_t kPosProjCtxBytes = 4u * 1024u * 1024u;
constexpr std::size_t kPosProjGraphNodes = 512;

// A negative conv_context_left means that no explicit context is set, and a causal kernel's reach
// is used: a kernel of 9 needs the 8 frames before the current one.
std::int32_t conv_cache_frames(const ParakeetHParams& h) {
  return h.conv_context_left >= 0 ? h.conv_context_left : h.conv_kernel - 1;
}

// Frees a tensor context together with its backend buffer. Both handles are taken by reference and
// nulled, so the session keeps no dangling pointer and can allocate the pair anew.
void release(ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  if (ctx != nullptr) {
    ggml_free(ctx);
    ctx = nullptr;
  }
  transcribe_free_buffer(buffer);
  buffer = nullptr;
}

// Patterns with a single conversion ignore `b`, as printf allows surplus arguments. Names longer
// than 127 characters are cut.
std::string numbered(const char* pattern, std::int32_t a, std::int32_t b = 0) {
  char name[128];
  std::snprintf(name, sizeof name, pattern, a, b);
  return name;
}

void dump_layer_caches(const ParakeetSession& s, const std::vector<ggml_tensor*>& channel,
                       const std::vector<ggml_tensor*>& time, const char* channel_pattern, const char* time_pattern,
                       const char* stage) {
  const std::int32_t n = static_cast<std::int32_t>(channel.size());
  // Samples the first, middle and last layer: 24 layers give 0, 12 and 23. The range check skips
  // them when there are no layers; with one or two layers an index repeats.
  for (const std::int32_t layer : {0, n / 2, n - 1}) {
    if (layer < 0 || layer >= n) continue;
    const std::size_t i = static_cast<std::size_t>(layer);
    // A tensor without a buffer was not allocated, so it has no data to dump.
    if (channel[i] != nullptr && channel[i]->buffer != nullptr) {
      dump_tensor(numbered(channel_pattern, s.chunk_counter, layer).c_str(), channel[i], stage);
    }
    if (i < time.size() && time[i] != nullptr && time[i]->buffer != nullptr) {
      dump_tensor(numbered(time_pattern, s.chunk_counter, layer).c_str(), time[i], stage);
    }
  }
}

// Copies one graph output into its cache; false when the builder left it out of the graph.
bool write_back(ggml_tensor* out, ggml_tensor* cache) {
  if (out == nullptr || out->buffer == nullptr || cache == nullptr) return false;
  // The output lives in graph memory that the scheduler reuses, while the cache has its own buffer
  // that lasts from chunk to chunk.
  ggml_backend_tensor_copy(out, cache);
  return true;
}

// Frames [first, first + count) of the retained features (bin-major, `n_frames` per bin) as a
// chunk; absolute frames before the stream's start are zeros.
std::vector<float> assemble_chunk(const std::vector<float>& mel, std::int32_t n_mels, std::int64_t n_frames,
                                  std::int64_t first_abs, std::int64_t retained_abs, std::int32_t count) {
  std::vector<float> chunk(static_cast<std::size_t>(n_mels) * static_cast<std::size_t>(count), 0.0f);
  for (std::int32_t f = 0; f < count; ++f) {
    // Turns the absolute frame number into an index into the retained features, whose frame 0 is
    // absolute frame `retained_abs`.
    const std::int64_t local = first_abs + f - retained_abs;
    if (first_abs + f < 0 || local < 0 || local >= n_frames) continue;
    for (std::int32_t b = 0; b < n_mels; ++b) {
      // The stride changes from n_frames to count because the bins stay contiguous: in a chunk of
      // 25 frames, bin 1 starts at index 25.
      chunk[static_cast<std::size_t>(b) * count + f] = mel[static_cast<std::size_t>(b * n_frames + local)];
    }
  }
  return chunk;
}

// Where a chunk's frames begin, how many it has and how many encoder frames its front drops:
// `cached` frames before the `n_new` new ones, which begin at frame `consumed`. At right context
// 0 the first chunk is shorter than the cache, so the next chunk's cache would reach before the
// stream's start. Zero frames there are not what the offline run sees: its convolutions pad every
// layer at the start, while zero log-mel frames become non-zero after the first layer. Such a
// chunk starts at frame 0 instead, as the offline run does, and drops fewer encoder frames by as
// many as it has fewer in front.
struct ChunkSpan {
  std::int64_t first = 0;
  std::int32_t total = 0;
  std::int32_t drop = 0;
};

ChunkSpan chunk_span(const ParakeetHParams& h, std::int64_t consumed, std::int32_t cached, std::int32_t n_new,
                     std::int32_t drop) {
  // Enough history exists for a full cache in front of the new frames, so the regular size and
  // drop apply.
  if (consumed >= cached) return ChunkSpan{consumed - cached, cached + n_new, drop};
  const bool causal = h.att_context_style == kStyleChunkedLimited;
  const auto total = static_cast<std::int32_t>(consumed + n_new);
  // Encoder frames that a regular chunk yields after its drop; the shortened chunk has to yield
  // the same number. Take cached 9, n_new 8, drop 2 and consumed 1: if 17 frames subsample to 3
  // and 9 frames to 2, then one is kept and the shorter chunk drops 1 instead of 2.
  const std::int64_t kept = subsampled_frames(cached + n_new, causal) - drop;
  const std::int64_t fewer_drop = subsampled_frames(total, causal) - kept;
  return ChunkSpan{0, total, static_cast<std::int32_t>(std::max<std::int64_t>(fewer_drop, 0))};
}

// Log-mel features of the retained audio. TRANSCRIBE_OK with n_frames 0 when there is too little
// audio for a frame.
transcribe_status retained_features(ParakeetSession& s, std::int32_t& n_mels, std::int32_t& n_frames) {
  n_mels = 0;
  n_frames = 0;
  if (s.audio.empty()) return TRANSCRIBE_OK;
  const std::int64_t start = ggml_time_us();
  // The features are recomputed over all retained audio on each call, so the cost of a feed
  // depends on how well cache_aware_feed trims the buffer.
  const int status =
      s.parakeet().frontend->compute(s.audio.data(), s.audio.size(), s.mel, n_mels, n_frames, s.n_threads);
  s.frontend_us += ggml_time_us() - start;
  // Too little audio for a frame is normal early in a stream, so it is reported as zero frames,
  // not as a failure.
  if (status == TRANSCRIBE_ERR_INVALID_ARGUMENT) {
    n_frames = 0;
    return TRANSCRIBE_OK;
  }
  return static_cast<transcribe_status>(status);
}

}  // namespace

// Allocates the per-layer caches that carry context between chunks: attention inputs, keys and
// values over att_context_left frames, and the convolution's last inputs. It leaves their contents
// unset; cache_aware_begin clears them. caches_ready is set only once everything has been
// allocated.
transcribe_status init_caches(ParakeetSession& s) {
  const ParakeetHParams& h = s.parakeet().hparams;
  const std::int32_t n_layer = h.n_layers;
  const std::int32_t t_cache = h.att_context_left;
  const std::int32_t conv = conv_cache_frames(h);
  if (n_layer < 1 || h.d_model < 1 || t_cache < 1 || conv < 1) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n_layer,
                h.d_model, t_cache, conv);
  }
  release(s.cache_ctx, s.cache_buffer);
  // Four tensors per layer plus spare room, so 24 layers reserve 104 headers. The context holds
  // headers only; the data goes into the backend buffer allocated below.
  const std::size_t n_tensors = 4 * static_cast<std::size_t>(n_layer) + 8;
  s.cache_ctx = ggml_init(ggml_init_params{n_tensors * ggml_tensor_overhead(), nullptr, true});
  if (s.cache_ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
  }
  s.last_channel.assign(static_cast<std::size_t>(n_layer), nullptr);
  // Gives all four lists the same length with null entries.
  s.last_time = s.last_k = s.last_v = s.last_channel;
  for (std::int32_t i = 0; i < n_layer; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    s.last_channel[k] = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, h.d_model, t_cache);
    // Time comes first here, unlike in the attention caches, where each row is one frame of
    // d_model values.
    s.last_time[k] = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, conv, h.d_model);
    s.last_k[k] = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, h.d_model, t_cache);
    s.last_v[k] = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, h.d_model, t_cache);
    if (s.last_channel[k] == nullptr || s.last_time[k] == nullptr || s.last_k[k] == nullptr || s.last_v[k] == nullptr) {
      release(s.cache_ctx, s.cache_buffer);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_set_name(s.last_channel[k], numbered("stream.cache.last_channel.%d", i).c_str());
    ggml_set_name(s.last_time[k], numbered("stream.cache.last_time.%d", i).c_str());
    ggml_set_name(s.last_k[k], numbered("stream.cache.last_k.%d", i).c_str());
    ggml_set_name(s.last_v[k], numbered("stream.cache.last_v.%d", i).c_str());
  }
  // One buffer on the primary backend backs every cache tensor, so a single clear wipes them all
  // and a single free releases them.
  s.cache_buffer = ggml_backend_alloc_ctx_tensors(s.cache_ctx, s.parakeet().primary_backend);
  if (s.cache_buffer == nullptr) {
    release(s.cache_ctx, s.cache_buffer);
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream init_caches: backend buffer alloc failed");
  }
  s.channel_len = 0;
  s.frames_consumed = 0;
  s.caches_ready = true;
  return TRANSCRIBE_OK;
}

// Starts a cache-aware stream. The caches are allocated at the first start and reused by later
// ones; only their contents and the counters are reset.
transcribe_status cache_aware_begin(ParakeetSession& s, std::int32_t att_left, std::int32_t att_right) {
  s.buffered_mode = false;
  s.att_left = att_left;
  s.att_right = att_right;
  if (!s.caches_ready) {
    if (const transcribe_status status = init_caches(s); status != TRANSCRIBE_OK) return status;
  }
  // Has to follow init_caches, which creates the buffer. It removes the context of an earlier
  // stream, and channel_len 0 then records that no cached frame is real.
  ggml_backend_buffer_clear(s.cache_buffer, 0);
  s.channel_len = 0;
  s.frames_consumed = 0;
  s.samples_dropped = 0;
  reset_stream_decoder(s);
  // Derives how many log-mel frames the first and later chunks take, how many they hold in total
  // and how many encoder frames they drop, for the chosen look-ahead.
  s.geometry = chunk_geometry(s.parakeet().hparams, att_right);
  s.first_chunk = true;
  s.chunk_counter = 0;
  return TRANSCRIBE_OK;
}

// Computes each layer's projection of the relative position table once and stores it, so that the
// streaming graph can take it from io.pos_proj for later chunks. It reads the table from pos_buf,
// which stream_chunk must have filled for the same length k.
transcribe_status fill_pos_proj_cache(ParakeetSession& s, std::int64_t k) {
  const ParakeetModel& m = s.parakeet();
  const ParakeetHParams& h = m.hparams;
  const std::int64_t d = h.d_model;
  if (static_cast<std::int64_t>(s.pos_buf.size()) < k * d) {
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_buf.size(), static_cast<int>(k), h.d_model);
  }
  release(s.pos_proj_ctx, s.pos_proj_buffer);
  s.pos_proj.assign(static_cast<std::size_t>(h.n_layers), nullptr);
  // Stays -1 until the projections have been computed, so an error return on the way never leaves
  // a length that claims a usable cache.
  s.pos_proj_len = -1;
  const std::int64_t head_dim = d / h.n_heads;
  const std::size_t n_tensors = static_cast<std::size_t>(h.n_layers) + 2;
  s.pos_proj_ctx = ggml_init(ggml_init_params{n_tensors * ggml_tensor_overhead(), nullptr, true});
  if (s.pos_proj_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (std::int32_t i = 0; i < h.n_layers; ++i) {
    ggml_tensor* t = ggml_new_tensor_3d(s.pos_proj_ctx, GGML_TYPE_F32, head_dim, k, h.n_heads);
    if (t == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_set_name(t, numbered("stream.pos_proj.%d", i).c_str());
    s.pos_proj[static_cast<std::size_t>(i)] = t;
  }
  s.pos_proj_buffer = ggml_backend_alloc_ctx_tensors(s.pos_proj_ctx, m.primary_backend);
  if (s.pos_proj_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

  ggml_context* ctx = ggml_init(ggml_init_params{kPosProjCtxBytes, nullptr, true});
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPosProjGraphNodes, false);
  ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, k);
  bool ok = graph != nullptr && input != nullptr;
  if (ok) {
    ggml_set_name(input, "pos_proj.pos_emb.in");
    ggml_set_input(input);
    for (std::int32_t i = 0; i < h.n_layers; ++i) {
      // Projects the whole table with the layer's position weight, then splits the width into
      // heads. With d_model 512 and 8 heads, the result goes from 512 x k to 64 x 8 x k and, after
      // the permute, to 64 x k x 8, the shape of the stored tensor. ggml_cont is needed because a
      // permute only changes strides.
      const conformer::LayerWeights layer =
          to_conformer_layer(m.tensors.layers[static_cast<std::size_t>(i)], h.conv_norm_is_layer_norm);
      ggml_tensor* p = ggml_mul_mat(ctx, layer.attn_pos_weight, input);
      p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, head_dim, h.n_heads, k), 0, 2, 1, 3));
      // The copy node writes into the session's tensor, which outlives this temporary graph.
      ggml_build_forward_expand(graph, ggml_cpy(ctx, p, s.pos_proj[static_cast<std::size_t>(i)]));
    }
    // This discards the scheduler's allocation of the chunk graph, so stream_chunk must have read
    // its outputs and written back its caches before it calls this method.
    ggml_backend_sched_reset(s.sched);
    ok = ggml_backend_sched_alloc_graph(s.sched, graph);
  }
  if (ok) {
    ggml_backend_tensor_set(input, s.pos_buf.data(), 0, static_cast<std::size_t>(k * d) * sizeof(float));
    transcribe_set_n_threads(s.sched, s.n_threads);
    ok = ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
  }
  // Done on success and failure alike, before the context is freed, so the scheduler holds no
  // assignments for tensors that are about to disappear.
  ggml_backend_sched_reset(s.sched);
  ggml_free(ctx);
  if (!ok) return TRANSCRIBE_ERR_BACKEND;
  s.pos_proj_len = k;
  return TRANSCRIBE_OK;
}

// Runs one chunk through the encoder, writes the new context back into the caches and decodes the
// resulting frames. A negative decode_limit means no limit; otherwise at most that many encoder
// frames are decoded. n_new counts only the new log-mel frames, whereas t_mel also includes the
// cached ones in front.
transcribe_status stream_chunk(ParakeetSession& s, const std::vector<float>& chunk, std::int32_t t_mel,
                               std::int32_t drop, std::int32_t n_new, std::int64_t decode_limit) {
  const ParakeetModel& m = s.parakeet();
  const ParakeetHParams& h = m.hparams;
  if (!reset_compute_ctx(s, kChunkCtxBytes)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
  }
  const bool dumping = transcribe_dump_enabled();
  if (dumping) {
    const std::int64_t shape[2] = {h.num_mels, t_mel};
    dump_host_f32(numbered("stream.chunk.%d.mel_in", s.chunk_counter).c_str(), chunk.data(),
                  static_cast<std::int64_t>(chunk.size()), shape, 2, "streaming.mel_in");
    dump_layer_caches(s, s.last_channel, s.last_time, "stream.chunk.%d.cache_lc_in_%d",
                      "stream.chunk.%d.cache_lt_in_%d", "streaming.cache_in");
  }
  // The inputs are the session's caches; the graph builder fills in the matching outputs, which
  // are copied back after the compute.
  CacheIo io;
  io.channel_in = s.last_channel;
  io.time_in = s.last_time;
  io.k_in = s.last_k;
  io.v_in = s.last_v;
  io.pos_proj = s.pos_proj;
  io.pos_proj_len = s.pos_proj_len;
  EncoderGraph g = build_streaming_encoder_graph(s.compute_ctx, m.tensors, h, t_mel, drop, io,
                                                 kv_precision_code(s.precision), m.backend_name.c_str());
  if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s)) return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream: sched_new failed");
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream: alloc_graph failed");
  }
  const std::int64_t start = ggml_time_us();
  set_input(g.mel_in, chunk);
  const std::int32_t t_cache = h.att_context_left;
  // The mask is as wide as the cache plus this chunk's encoder frames, so subtracting the cache
  // length gives the frames produced: 72 keys with a cache of 70 mean 2 new frames.
  const std::int64_t keys = g.chunked_mask->ne[0];
  const std::int64_t t_new = keys - t_cache;
  if (g.pos_emb != nullptr) {
    // keys - 1 is the distance from the newest frame back to the oldest cache slot, 71 in the case
    // of 70 cached and 2 new frames.
    conformer::relative_position_table(h.d_model, g.pos_emb->ne[1], keys - 1, s.inv_freq, s.pos_buf);
    set_input(g.pos_emb, s.pos_buf);
  }
  // channel_len is passed along because early in a stream fewer than t_cache slots hold real
  // frames; the others are still zero.
  set_input(g.chunked_mask, fill_stream_chunk_mask(t_new, keys, t_cache, s.channel_len, s.att_left, s.att_right));
  if (const transcribe_status status = fill_prompt_input(s, g, t_new, 1, s.stream_params.language, "parakeet stream");
      status != TRANSCRIBE_OK) {
    return status;
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet stream: graph_compute failed (%d)", static_cast<int>(status));
  }
  s.enc_host.resize(static_cast<std::size_t>(h.d_model * t_new));
  ggml_backend_tensor_get(g.enc_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (dumping) {
    dump_tensor(numbered("stream.chunk.%d.enc_out", s.chunk_counter).c_str(), g.enc_out, "streaming.enc_out");
    dump_layer_caches(s, io.channel_out, io.time_out, "stream.chunk.%d.cache_lc_out_%d",
                      "stream.chunk.%d.cache_lt_out_%d", "streaming.cache_out");
  }
  // The graph carries its attention context either as keys and values or as layer inputs, and
  // whether k_out was filled tells which. Only the matching caches are updated.
  const bool kv_mode = !io.k_out.empty();
  for (std::int32_t i = 0; i < h.n_layers; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    const bool written = kv_mode ? write_back(io.k_out[k], s.last_k[k]) && write_back(io.v_out[k], s.last_v[k])
                                 : write_back(io.channel_out[k], s.last_channel[k]);
    // The convolution cache is needed in both modes. A missing output is an error because the next
    // chunk would otherwise run on stale context.
    if (!written || !write_back(io.time_out[k], s.last_time[k])) {
      return fail(TRANSCRIBE_ERR_BACKEND,
                  "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) "
                  "— builder bug",
                  i, s.att_right);
    }
  }
  s.encode_us += ggml_time_us() - start;
  // Grows with each chunk until the cache is full and then stays there: 69 + 2 with a cache of 70
  // gives 70.
  s.channel_len = static_cast<std::int32_t>(std::min<std::int64_t>(s.channel_len + t_new, t_cache));
  // Refills the stored projections only when this graph had a position input of a new length, as
  // can happen when the first chunk's size differs from the later ones. pos_buf still holds
  // exactly that table.
  if (g.pos_emb != nullptr && g.pos_emb->ne[1] != s.pos_proj_len) {
    if (const transcribe_status status = fill_pos_proj_cache(s, g.pos_emb->ne[1]); status != TRANSCRIBE_OK) {
      // The stored projections only save work and this chunk's encoder output is already in host
      // memory, so a failure is logged and the stream goes on.
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                     transcribe_status_str(status));
    }
  }
  if (dumping) {
    const float len = static_cast<float>(s.channel_len);
    const std::int64_t shape[1] = {1};
    dump_host_f32(numbered("stream.chunk.%d.channel_len", s.chunk_counter).c_str(), &len, 1, shape, 1,
                  "streaming.channel_len");
  }
  ++s.chunk_counter;
  const std::int64_t n_decode = decode_limit < 0 ? t_new : std::min(t_new, decode_limit);
  const std::int64_t decode_start = ggml_time_us();
  const transcribe_status status =
      decode_rnnt_stream(m.decoder, s.enc_host.data(), static_cast<std::int32_t>(n_decode), h.d_model,
                         s.stream_predictor, s.stream_last_token, s.stream_frame_offset, s.n_threads, s.emitted);
  s.decode_us += ggml_time_us() - decode_start;
  if (status != TRANSCRIBE_OK) return status;
  // Counts encoder frames that were decoded, while frames_consumed on the next line counts log-mel
  // frames; the two must not be mixed.
  s.stream_frame_offset += static_cast<std::int32_t>(n_decode);
  s.frames_consumed += n_new;
  return TRANSCRIBE_OK;
}

// Appends the audio, recomputes the features of what is retained and runs every chunk whose frames
// are complete. It then publishes new tokens and trims the audio that no later chunk reads.
transcribe_status cache_aware_feed(ParakeetSession& s, const float* pcm, std::int32_t n_samples, StreamUpdate* update) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  append_stream_audio(s, pcm, n_samples);
  const std::size_t tokens_before = s.emitted.size();
  const ParakeetModel& m = s.parakeet();
  const ParakeetHParams& h = m.hparams;
  if (!m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  if (const transcribe_status status = retained_features(s, n_mels, n_frames); status != TRANSCRIBE_OK) {
    return status;
  }
  const std::int64_t hop = std::max(h.hop_length, 1);
  // Exact, because the trimming below removes whole hops only.
  const std::int64_t retained_abs = s.samples_dropped / hop;
  // Rounds half an FFT window up to whole frames: n_fft 512 and hop 160 give 2. The newest frames
  // would still change when more audio arrives, so that many are held back.
  const std::int64_t guard = (h.n_fft / 2 + hop - 1) / hop;
  while (n_frames > 0) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const bool first = s.first_chunk;
    const std::int32_t n_new = first ? s.geometry.first_new : s.geometry.later_new;
    const std::int32_t total = first ? s.geometry.first_total : s.geometry.later_total;
    const std::int32_t drop = first ? s.geometry.first_drop : s.geometry.later_drop;
    // Frames not yet consumed, found by comparing absolute positions, since n_frames alone counts
    // from the retained start.
    const std::int64_t available = retained_abs + n_frames - s.frames_consumed;
    // An n_new below 1 would never advance frames_consumed, so it ends the loop as well.
    if (n_new < 1 || available < n_new + guard) break;
    const ChunkSpan span = chunk_span(h, s.frames_consumed, total - n_new, n_new, drop);
    const std::vector<float> chunk = assemble_chunk(s.mel, n_mels, n_frames, span.first, retained_abs, span.total);
    // Cleared after the geometry was read, so the next round uses the sizes for later chunks.
    s.first_chunk = false;
    if (const transcribe_status status = stream_chunk(s, chunk, span.total, span.drop, n_new);
        status != TRANSCRIBE_OK) {
      return status;
    }
  }
  const bool changed = s.emitted.size() != tokens_before;
  if (changed) publish_stream_result(s);

  // Keep only what the next chunk can still read: its cached frames and the window before them.
  const std::int64_t keep_from =
      (s.frames_consumed - (s.geometry.later_total - s.geometry.later_new)) * hop - h.n_fft / 2;
  if (keep_from > s.samples_dropped) {
    // Rounded down to whole hops so that the frame grid of the remaining audio stays aligned with
    // the absolute one: 1000 droppable samples at hop 160 become 960.
    const std::int64_t drop = (keep_from - s.samples_dropped) / hop * hop;
    // A drop larger than the buffer is skipped altogether, so the erase stays in range and
    // samples_dropped keeps matching the buffer.
    if (drop > 0 && drop <= static_cast<std::int64_t>(s.audio.size())) {
      s.audio.erase(s.audio.begin(), s.audio.begin() + drop);
      s.samples_dropped += drop;
    }
  }
  s.stream_audio_processed_us = s.frames_consumed * hop * 1000000 / std::max(h.sample_rate, 1);
  fill_stream_update(s, changed, update);
  return TRANSCRIBE_OK;
}

// Ends the stream: the remaining frames are encoded as one last chunk of whatever size they have,
// and the result is rebuilt.
transcribe_status cache_aware_finish(ParakeetSession& s, StreamUpdate* update) {
  const std::size_t tokens_before = s.emitted.size();
  if (!s.audio.empty()) {
    std::int32_t n_mels = 0;
    std::int32_t n_frames = 0;
    if (const transcribe_status status = retained_features(s, n_mels, n_frames); status != TRANSCRIBE_OK) {
      return status;
    }
    const std::int64_t retained_abs = s.samples_dropped / std::max(s.parakeet().hparams.hop_length, 1);
    // No guard is subtracted here, unlike in the feed: no more audio will come, so the held-back
    // frames are final. With 8 new frames per chunk and a guard of 2, up to 9 can be left.
    const std::int64_t remaining = retained_abs + n_frames - s.frames_consumed;
    if (n_frames > 0 && remaining > 0) {
      const bool first = s.first_chunk;
      // A stream that ends before its first chunk was run has nothing in front of its new frames.
      const std::int32_t cached = first ? 0 : s.geometry.later_total - s.geometry.later_new;
      const std::int32_t drop = first ? s.geometry.first_drop : s.geometry.later_drop;
      const std::int32_t n_new = static_cast<std::int32_t>(remaining);
      const ParakeetHParams& h = s.parakeet().hparams;
      const ChunkSpan span = chunk_span(h, s.frames_consumed, cached, n_new, drop);
      const std::vector<float> chunk = assemble_chunk(s.mel, n_mels, n_frames, span.first, retained_abs, span.total);
      s.first_chunk = false;
      // The last chunk's subsampling counts a partial window that the whole stream does not have;
      // only the encoder frames of the offline run over the same audio are decoded, so no token
      // lies past the audio.
      const std::int64_t offline_frames =
          subsampled_frames(retained_abs + n_frames, h.att_context_style == kStyleChunkedLimited);
      // Encoder frames still owed: 50 offline frames with 49 already decoded leave 1. The clamp to
      // 0 matters because stream_chunk reads a negative limit as no limit and would decode
      // everything.
      const std::int64_t decode_limit = std::max<std::int64_t>(offline_frames - s.stream_frame_offset, 0);
      if (const transcribe_status status = stream_chunk(s, chunk, span.total, span.drop, n_new, decode_limit);
          status != TRANSCRIBE_OK) {
        return status;
      }
    }
  }
  // The text is rebuilt when this last chunk added tokens, and also when no valid result exists or
  // a tail had been left out of an earlier one.
  if (s.emitted.size() != tokens_before || !s.valid || s.stream_tail_left_out) {
    rebuild_stream_result(s, Tokenizer::CutTail::replace);
  }
  // Everything fed counts as processed at the end, including samples too few to form another
  // frame.
  s.stream_audio_processed_us = s.stream_audio_fed_us;
  s.stream_n_tokens = static_cast<std::int32_t>(s.tokens.size());
  s.stream_n_words = 0;
  s.stream_n_segments = 0;
  ++s.stream_n_updates;
  // The validity of the result stands in for the changed flag, so the closing update is marked as
  // a change even when this last chunk added no token.
  fill_stream_update(s, s.valid, update);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
