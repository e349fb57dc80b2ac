/*
 * Builds the two ggml graphs that carry a stream's encoder forward one chunk at a time; nothing is
 * computed here, callers fill the named inputs and run the graph. embedder_chunk turns new mel
 * frames plus carried convolution frames into encoder frames and the state for the next call.
 * encoder_chunk takes encoder frames, stores their keys and values in the cache, attends over a
 * window of it and projects groups of frames to audio tokens. Both return a null `graph` on
 * failure, so that is the field to test.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_stream_graph.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/core/log/engine_log.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr std::size_t kEmbedderNodes = 2048;
constexpr std::size_t kChunkNodes = 8192;

ggml_tensor* new_input_2d(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, const HParams& h, ggml_tensor* positions) {
  ggml_tensor* y = ggml_reshape_3d(ctx, x, h.enc_head_dim, h.enc_n_heads, x->ne[1]);
  return ggml_rope_ext(ctx, y, positions, nullptr, h.enc_head_dim, GGML_ROPE_TYPE_NEOX, h.enc_max_positions,
                       h.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Slots [first, first + n) of layer `layer` of a cache tensor, as [H x E, n] (for writing) or
// [E, n, H] (for reading).
std::size_t slot_offset(const ggml_tensor* t, std::int64_t width, std::int32_t layer, std::int64_t slots,
                        std::int64_t first) {
  // All layers share one flat tensor, layer after layer, so with width 4 and 10 slots, slot 3 of
  // layer 2 starts at element (2 * 10 + 3) * 4 = 92, or byte 184 in F16.
  return static_cast<std::size_t>((std::int64_t{layer} * slots + first) * width) * ggml_element_size(t);
}

}  // namespace

EmbedderChunkGraph embedder_chunk(ggml_context* ctx, const Weights& w, const HParams& h, std::int32_t n_new_mel) {
  EmbedderChunkGraph g;
  // An odd count would leave a frame over after the stride-2 convolution, and the carried state
  // would no longer line up with the next chunk.
  if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
    return g;
  }
  const std::int64_t d = h.enc_d_model;
  g.n_out = n_new_mel / 2;
  g.mel_in = new_input_2d(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, n_new_mel, "enc.mel.chunk.in");
  g.conv0_state = new_input_2d(ctx, GGML_TYPE_F32, h.enc_num_mel_bins, 2, "enc.conv0.cache");
  g.conv1_state = new_input_2d(ctx, GGML_TYPE_F32, d, 1, "enc.conv1.cache");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEmbedderNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
    return g;
  }
  // Two older frames go in front and no padding is used, so a kernel of 3 sees only the past and 8
  // new frames give 10 - 3 + 1 = 8 outputs. The transpose puts time first, as the convolution
  // expects.
  ggml_tensor* s = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_state, g.mel_in, 1)));  // [n + 2, M]
  ggml_tensor* c0 = transcribe_conv1d(ctx, w.conv0_w, s, 1, 0, 1);
  c0 = ggml_gelu_erf(ctx, ggml_add(ctx, c0, ggml_reshape_2d(ctx, w.conv0_b, 1, d)));  // [n, D]
  // One frame carries over because the stride-2 windows overlap by one: with 8 frames the joined 9
  // give windows starting at 0, 2, 4 and 6, the last ending on the frame the next chunk begins
  // with.
  ggml_tensor* last = ggml_view_2d(ctx, c0, 1, d, c0->nb[1], c0->nb[0] * static_cast<std::size_t>(n_new_mel - 1));
  g.conv1_next = transcribe_name_tensor(ggml_cont(ctx, ggml_transpose(ctx, last)), "enc.conv1.cache.next");
  ggml_set_output(g.conv1_next);
  ggml_tensor* joined = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv1_state)), c0, 0);  // [n + 1, D]
  ggml_tensor* c1 = transcribe_conv1d(ctx, w.conv1_w, joined, 2, 0, 1);
  c1 = ggml_gelu_erf(ctx, ggml_add(ctx, c1, ggml_reshape_2d(ctx, w.conv1_b, 1, d)));  // [n / 2, D]
  g.out = transcribe_name_tensor(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.embedder.chunk.out");
  ggml_set_output(g.out);
  ggml_build_forward_expand(graph, g.out);
  // The main output does not depend on the carried state, so that node needs its own expansion to
  // be computed.
  ggml_build_forward_expand(graph, g.conv1_next);
  g.graph = graph;
  return g;
}

EncoderChunkGraph encoder_chunk(ggml_context* ctx, const Weights& w, const HParams& h, const causal_lm::KvCache& cache,
                                std::int32_t n_new, std::int32_t write_slot, std::int32_t read_start,
                                std::int32_t read_len, bool flash) {
  EncoderChunkGraph g;
  g.n_new = n_new;
  g.read_len = read_len;
  const std::int32_t S = h.downsample_factor;
  // S < 1 is tested before the modulo to keep a zero divisor out, and the slot sums are taken in
  // 64 bits so large arguments cannot wrap past the bound.
  if (ctx == nullptr || n_new <= 0 || S < 1 || n_new % S != 0 || write_slot < 0 || read_start < 0 || read_len <= 0 ||
      std::int64_t{cache.n_ctx} < std::int64_t{read_start} + read_len ||
      std::int64_t{cache.n_ctx} < std::int64_t{write_slot} + n_new || cache.k == nullptr || cache.v == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d "
                   "n_ctx=%d)",
                   n_new, write_slot, read_start, read_len, cache.n_ctx);
    return g;
  }
  g.n_tokens = n_new / S;
  const std::int64_t width = std::int64_t{h.enc_n_heads} * h.enc_head_dim;
  g.embed_in = new_input_2d(ctx, GGML_TYPE_F32, h.enc_d_model, n_new, "enc.chunk.embed_in");
  g.positions = new_input_2d(ctx, GGML_TYPE_I32, n_new, 1, "enc.chunk.positions");
  g.mask = new_input_2d(ctx, GGML_TYPE_F16, read_len, n_new, "enc.chunk.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kChunkNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
    return g;
  }
  // The key tensor's element size serves the value views too, so both cache tensors must have the
  // same type.
  const std::size_t slot_bytes = static_cast<std::size_t>(width) * ggml_element_size(cache.k);
  const std::size_t head_bytes = static_cast<std::size_t>(h.enc_head_dim) * ggml_element_size(cache.k);
  ggml_tensor* x = g.embed_in;
  for (std::int32_t l = 0; l < h.enc_n_layers; ++l) {
    const EncoderLayer& layer = w.enc_layers[static_cast<std::size_t>(l)];
    ggml_tensor* n = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.enc_rms_norm_eps), layer.attn_norm);
    // Keys are rotated by the `positions` input before they are stored, so a cached key does not
    // depend on its slot and can be moved without rotating it again.
    ggml_tensor* q = rope(ctx, blocks::linear(ctx, n, layer.q_w, layer.q_b), h, g.positions);
    ggml_tensor* k = rope(ctx, blocks::linear(ctx, n, layer.k_w, nullptr), h, g.positions);
    ggml_tensor* v = blocks::linear(ctx, n, layer.v_w, layer.v_b);
    ggml_tensor* k_dst =
        ggml_view_2d(ctx, cache.k, width, n_new, slot_bytes, slot_offset(cache.k, width, l, cache.n_ctx, write_slot));
    ggml_tensor* v_dst =
        ggml_view_2d(ctx, cache.v, width, n_new, slot_bytes, slot_offset(cache.v, width, l, cache.n_ctx, write_slot));
    // The reads below view the cache itself and have no graph edge to these copies. Expanding the
    // copies first puts them earlier in the node order, so attention sees the new frames when the
    // read range covers them.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_reshape_2d(ctx, k, width, n_new), k_dst));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v, v_dst));
    // Stepping a whole slot per frame and one head width per head yields [E, read_len, H] straight
    // from the cache, without a permute.
    ggml_tensor* keys = ggml_view_3d(ctx, cache.k, h.enc_head_dim, read_len, h.enc_n_heads, slot_bytes, head_bytes,
                                     slot_offset(cache.k, width, l, cache.n_ctx, read_start));
    ggml_tensor* values = ggml_view_3d(ctx, cache.v, h.enc_head_dim, read_len, h.enc_n_heads, slot_bytes, head_bytes,
                                       slot_offset(cache.v, width, l, cache.n_ctx, read_start));
    ggml_tensor* queries = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [E, n, H]
    if (!flash) {
      keys = ggml_cont(ctx, keys);
      values = ggml_cont(ctx, values);
    }
    ggml_tensor* merged = blocks::attention_core(ctx, queries, keys, values, g.mask, flash);  // [H x E, n]
    x = ggml_add(ctx, x, blocks::linear(ctx, merged, layer.out_w, layer.out_b));
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, h.enc_rms_norm_eps), layer.ffn_norm);
    ggml_tensor* gated = ggml_mul(ctx, ggml_silu(ctx, blocks::linear(ctx, f, layer.gate, nullptr)),
                                  blocks::linear(ctx, f, layer.up, nullptr));
    x = ggml_add(ctx, x, blocks::linear(ctx, gated, layer.down, layer.down_b));
  }
  g.enc_out = transcribe_name_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, h.enc_rms_norm_eps), w.final_norm),
                                     "enc.chunk.enc_out");
  // Packs S consecutive frames into one row, which needs proj_input_dim to be S * enc_d_model;
  // with S = 4, 8 frames become 2 tokens.
  ggml_tensor* z = ggml_reshape_2d(ctx, ggml_cont(ctx, g.enc_out), h.proj_input_dim, g.n_tokens);
  z = ggml_gelu_erf(ctx, blocks::linear(ctx, z, w.proj1_w, nullptr));
  g.proj_out = transcribe_name_tensor(blocks::linear(ctx, z, w.proj2_w, nullptr), "enc.chunk.proj_out");
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(graph, g.proj_out);
  ggml_build_forward_expand(graph, g.enc_out);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::voxtral_realtime
