/*
 * Builds the ggml graphs that turn mel frames into audio embeddings for the decoder, and the plain
 * data their inputs need. chunk_layout fixes the chunk and token counts, and the single-utterance
 * builder sizes its tensors from them. Chunks travel in the batch dimension through the
 * convolutions and the projection, then are joined into one token sequence per utterance for
 * encoder_tail. The single form cuts off the padding of the last chunk before attention; the
 * batched form keeps it and depends on a mask per utterance. A failed build leaves both graph and
 * output null.
 */
#include "speech-engine/families/qwen3_asr/qwen3_asr_encoder_graph.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <string>

namespace transcribe::qwen3_asr {
namespace {

constexpr std::size_t kEncoderNodes = 8192;
constexpr float kNormEps = 1e-5f;

// The bias is optional here, whereas layer_norm needs both of its tensors.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w), b);
}

// The convolution stack over [W, n_mels, 1, N]: [W', F3, c, N].
ggml_tensor* conv_stack(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* x) {
  // Each convolution has stride 2 and padding 1 on both axes. With a kernel of width 3, 100 frames
  // become 50, 25 and then 13. Chunks lie in the last dimension, so no frame influences a
  // neighbouring chunk.
  const std::pair<ggml_tensor*, ggml_tensor*> convs[] = {
      {w.conv0_w, w.conv0_b}, {w.conv1_w, w.conv1_b}, {w.conv2_w, w.conv2_b}};
  for (const auto& [weight, bias] : convs) {
    // ggml_gelu_erf is the exact GELU; ggml_gelu uses an approximation and would shift the
    // results.
    x = ggml_gelu_erf(ctx, add_channel_bias(ctx, ggml_conv_2d(ctx, weight, x, 2, 2, 1, 1, 1, 1), bias));
  }
  return x;
}

// [W, F3, c, N] to [d, W, N]: frequency fastest, then channel, then the projection.
ggml_tensor* subsample(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* x) {
  const std::int64_t width = x->ne[0];
  const std::int64_t n = x->ne[3];
  // The permutation gives [F3, c, W, N], and ggml_cont makes it contiguous for the reshape. With
  // F3 = 16, frequency 5 of channel 2 lands at 2 x 16 + 5 = 37. conv_out_w expects this order, so
  // swapping the axes would keep the shape but scramble the features.
  ggml_tensor* flat = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
  flat = ggml_reshape_3d(ctx, flat, x->ne[1] * x->ne[2], width, n);
  return ggml_mul_mat(ctx, w.conv_out_w, flat);
}

// Transformer layers, post norm and projector.
ggml_tensor* encoder_tail(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h, ggml_tensor* x,
                          ggml_tensor* mask, bool flash, ggml_tensor** block0, ggml_tensor** block_last,
                          ggml_tensor** ln_post) {
  // The batched builder passes null for the three result pointers, and nothing is recorded for
  // them. With a single layer block_last stays unset, because block0 already names that output.
  for (std::int32_t i = 0; i < h.enc_n_layers; ++i) {
    x = encoder_block(ctx, x, mask, w.enc_layers[static_cast<std::size_t>(i)], h.enc_d_model, h.enc_n_heads, flash);
    if (i == 0 && block0 != nullptr) *block0 = transcribe_name_tensor(x, "enc.block.0.out");
    if (i == h.enc_n_layers - 1 && i > 0 && block_last != nullptr) {
      *block_last = transcribe_name_tensor(x, ("enc.block." + std::to_string(i) + ".out").c_str());
    }
  }
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  if (ln_post != nullptr) *ln_post = transcribe_name_tensor(x, "enc.ln_post.out");
  x = linear(ctx, w.proj2_w, w.proj2_b, ggml_gelu_erf(ctx, linear(ctx, w.proj1_w, w.proj1_b, x)));
  return transcribe_name_tensor(x, "enc.proj.out");
}

}  // namespace

// Without frames the counts stay zero, and build_encoder_graph rejects the layout. For
// enc_n_window 50 and 250 frames, chunk_frames is 100, n_chunks is 3 and the last chunk has 50
// frames. If a full chunk gives 13 tokens and the last one 7, padded_tokens is 39 and
// n_audio_tokens 2 x 13 + 7 = 33.
QwenAsrChunkLayout chunk_layout(std::int32_t n_frames, const QwenAsrHParams& h) {
  QwenAsrChunkLayout l;
  l.n_frames = n_frames;
  l.chunk_frames = 2 * h.enc_n_window;
  if (l.n_frames > 0 && l.chunk_frames > 0) {
    // Rounding up keeps the last chunk between 1 and chunk_frames: 200 frames give 2 chunks with a
    // last one of 100, not an empty third.
    l.n_chunks = (l.n_frames + l.chunk_frames - 1) / l.chunk_frames;
    l.last_chunk_frames = l.n_frames - (l.n_chunks - 1) * l.chunk_frames;
    l.tokens_per_chunk = c3(l.chunk_frames);
    l.last_chunk_tokens = c3(l.last_chunk_frames);
    l.padded_tokens = l.n_chunks * l.tokens_per_chunk;
    l.n_audio_tokens = (l.n_chunks - 1) * l.tokens_per_chunk + l.last_chunk_tokens;
  }
  return l;
}

std::vector<float> sinusoid_positions(std::int32_t channels, std::int32_t positions, double max_timescale) {
  // Negative sizes must be caught before the casts below, which would turn them into huge unsigned
  // values.
  if (channels < 0 || positions < 0) return {};
  std::vector<float> table(static_cast<std::size_t>(channels) * static_cast<std::size_t>(positions), 0.0f);
  if (channels <= 0 || channels % 2 != 0) return table;
  const std::int32_t half = channels / 2;
  // One channel pair has no spread of timescales; it keeps the first (the fastest).
  const double k = half > 1 ? std::log(max_timescale) / (half - 1) : 0.0;
  for (std::int32_t i = 0; i < positions; ++i) {
    float* row = table.data() + static_cast<std::size_t>(i) * channels;
    for (std::int32_t j = 0; j < half; ++j) {
      // With 4 channels and max_timescale 10000, the row for position 1 is sin(1), sin(0.0001),
      // cos(1), cos(0.0001). Position 0 gives zeros followed by ones.
      const double angle = i * std::exp(-j * k);
      row[j] = static_cast<float>(std::sin(angle));
      row[half + j] = static_cast<float>(std::cos(angle));
    }
  }
  return table;
}

// The mask is added to the attention scores, so zeros hide nothing. These are 32-bit floats; the
// flash graph takes F16 and needs them converted first.
std::vector<float> encoder_mask(const QwenAsrChunkLayout& layout) {
  const std::size_t t = static_cast<std::size_t>(layout.n_audio_tokens > 0 ? layout.n_audio_tokens : 0);
  return std::vector<float>(t * t, 0.0f);
}

// Reshaped to [1, 1, c, 1], the bias broadcasts along the channel axis. As a plain vector it would
// be matched against the width instead.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* conv, ggml_tensor* bias) {
  return ggml_add(ctx, conv, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncLayer& l,
                           std::int32_t d_model, std::int32_t n_heads, bool flash) {
  const std::int64_t d = d_model;
  // d_model must be a multiple of n_heads, or the reshape into heads fails. For 512 and 8, hd is
  // 64 and scale is 0.125.
  const std::int64_t hd = d / n_heads;
  const std::int64_t T = x->ne[1];
  // ggml sets unused dimensions to 1, so a two-dimensional x gives B = 1.
  const std::int64_t B = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

  ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
  // The lambda reads h by reference, so all three calls must come before h is reassigned for the
  // feed-forward part.
  auto heads = [&](ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_reshape_4d(ctx, linear(ctx, w, b, h), hd, n_heads, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [hd, T, heads, B]
  };
  ggml_tensor* q = heads(l.q_w, l.q_b);
  ggml_tensor* k = heads(l.k_w, l.k_b);
  ggml_tensor* v = heads(l.v_w, l.v_b);
  ggml_tensor* a = nullptr;
  if (flash) {
    a = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, heads, T, B]
  } else {
    // The scores are [T keys, T queries, heads, B], and softmax runs over the keys after scaling
    // and adding the mask.
    ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
    // ggml_mul_mat needs equal first dimensions, so v is turned to put T first. The last
    // permutation then gives [hd, heads, T, B], the layout of the flash branch, so the reshape
    // below can join the heads in both cases.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
  }
  a = B == 1 ? ggml_reshape_2d(ctx, a, d, T) : ggml_reshape_3d(ctx, a, d, T, B);
  x = ggml_add(ctx, x, linear(ctx, l.out_w, l.out_b, a));
  h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
  h = ggml_gelu_erf(ctx, linear(ctx, l.fc1_w, l.fc1_b, h));
  return ggml_add(ctx, x, linear(ctx, l.fc2_w, l.fc2_b, h));
}

QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& h,
                                        const QwenAsrChunkLayout& layout, bool flash) {
  QwenAsrEncoderGraph g;
  g.layout = layout;
  if (ctx == nullptr || layout.n_chunks < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)",
                   static_cast<void*>(ctx), layout.n_chunks);
    return g;
  }
  const std::int64_t t_enc = layout.n_audio_tokens;
  // Every chunk has the full chunk_frames, so the caller has to pad a shorter last chunk.
  g.mel_in = transcribe_graph_input(ctx, GGML_TYPE_F32, layout.chunk_frames, h.enc_num_mel_bins, 1, layout.n_chunks,
                                    "enc.mel_in");
  g.pos_emb =
      transcribe_graph_input(ctx, GGML_TYPE_F32, h.enc_d_model, layout.tokens_per_chunk, 1, 1, "enc.pos_emb.in");
  g.attn_mask =
      transcribe_graph_input(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, t_enc, t_enc, 1, 1, "enc.attn_mask.in");

  ggml_tensor* x = conv_stack(ctx, w, g.mel_in);
  // The layout's token count is worked out apart from the graph. If the convolutions disagree with
  // it, the positions and the reshapes below would not fit.
  if (x->ne[0] != layout.tokens_per_chunk) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[0]), static_cast<long long>(layout.tokens_per_chunk));
    return g;
  }
  x = g.subsample = transcribe_name_tensor(subsample(ctx, w, x), "enc.subsample.out");
  x = ggml_cont(ctx, ggml_add(ctx, x, g.pos_emb));
  x = ggml_reshape_2d(ctx, x, h.enc_d_model, layout.padded_tokens);
  // Padding sits just at the end of the last chunk, so keeping the first t_enc rows removes it
  // all: 33 of 39 in the example at chunk_layout.
  if (t_enc < layout.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, h.enc_d_model, t_enc, x->nb[1], 0));
  g.pos_add = transcribe_name_tensor(x, "enc.pos_add.out");
  g.output = encoder_tail(ctx, w, h, x, g.attn_mask, flash, &g.block0, &g.block_last, &g.ln_post);
  g.proj = g.output;
  ggml_set_output(g.output);

  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
    // Cleared so that output and graph agree on failure.
    g.output = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  for (ggml_tensor* t : {g.subsample, g.pos_add, g.block0, g.block_last, g.ln_post, g.proj}) {
    if (t == nullptr) continue;
    transcribe_dump_keep_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  return g;
}

// Encodes n_batch utterances, each padded to n_chunks_max chunks. The output keeps padded_tokens
// rows per utterance, so the caller has to know how many of them are real.
QwenAsrBatchEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                     const QwenAsrHParams& h, std::int32_t n_chunks_max,
                                                     std::int32_t n_batch, bool flash) {
  QwenAsrBatchEncoderGraph g;
  if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                   n_chunks_max, n_batch);
    return g;
  }
  const std::int32_t chunk_frames = 2 * h.enc_n_window;
  g.n_batch = n_batch;
  g.n_chunks_max = n_chunks_max;
  g.tokens_per_chunk = c3(chunk_frames);
  g.padded_tokens = n_chunks_max * g.tokens_per_chunk;
  g.mel_in = transcribe_graph_input(ctx, GGML_TYPE_F32, chunk_frames, h.enc_num_mel_bins, 1,
                                    std::int64_t{n_batch} * n_chunks_max, "enc.mel_in");
  g.pos_emb = transcribe_graph_input(ctx, GGML_TYPE_F32, h.enc_d_model, g.tokens_per_chunk, 1, 1, "enc.pos_emb.in");
  // One mask per utterance, shared by its heads through the 1 in the third dimension. It has to
  // hide the padded tokens, which are not cut off here.
  g.attn_mask = transcribe_graph_input(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.padded_tokens, g.padded_tokens, 1,
                                       n_batch, "enc.attn_mask.in");
  ggml_tensor* x = conv_stack(ctx, w, g.mel_in);
  if (x->ne[0] != g.tokens_per_chunk) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[0]), static_cast<long long>(g.tokens_per_chunk));
    return g;
  }
  x = ggml_cont(ctx, ggml_add(ctx, subsample(ctx, w, x), g.pos_emb));
  // The reshapes move no data, so the order of chunks in mel_in decides which utterance they
  // belong to. With n_chunks_max 3, chunk 2 of utterance 1 must be at index 1 x 3 + 2 = 5.
  x = ggml_reshape_4d(ctx, x, h.enc_d_model, g.tokens_per_chunk, n_chunks_max, n_batch);
  x = ggml_reshape_3d(ctx, x, h.enc_d_model, g.padded_tokens, n_batch);
  g.output = encoder_tail(ctx, w, h, x, g.attn_mask, flash, nullptr, nullptr, nullptr);
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    g.output = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::qwen3_asr
