/*
 * Turns raw samples into encoder frames in one ggml graph. encode_window drives a run: it resets
 * the session's graph context, has build_encoder_graph describe the graph, allocates it on the
 * session's scheduler, writes the samples and window masks, computes, and copies the result out.
 * The order is fixed, because input tensors have no memory to write to until the scheduler has
 * allocated the graph. EncoderGraph carries the tensor handles between these steps; they belong to
 * the session's context and last only until its next reset. encoder_frames must agree with the two
 * strided convolutions, since masks and output are sized from it.
 */
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_encoder.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/blocks/moonshine/padded_attention.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/moonshine_streaming/detail/graph_helpers.h"

#include <cmath>
#include <limits>
#include <string>

namespace transcribe::moonshine_streaming {
namespace {

// Node capacity of the encoder graph; it must grow if layers gain enough operations to fill it.
constexpr std::size_t kEncoderNodes = 8192;
// The scheduler is created once per session and then reused, so this has to cover the largest
// graph it is ever given, not just the encoder's.
constexpr std::size_t kSchedulerNodes = 16384;
// Zeros before the first frame of each convolution: its kernel of 5 then sees only the past.
constexpr int kCausalPad = 4;

// [C, L] -> causal stride-2 convolution -> [C_out, L_out], bias per output channel.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, bool silu) {
  // ggml convolves along the first dimension, so time is moved there, and the four zeros go in
  // front of it only. Padding at the end would let a frame depend on later ones.
  ggml_tensor* time_major = ggml_cont(ctx, ggml_transpose(ctx, x));
  time_major = ggml_pad_ext(ctx, time_major, kCausalPad, 0, 0, 0, 0, 0, 0, 0);
  // Stride 2, no further padding, dilation 1: L inputs give (L + 4 - 5) / 2 + 1 outputs, which is
  // L / 2 rounded up. For example L = 5 gives 3. encoder_frames relies on this.
  ggml_tensor* y = transcribe_conv1d(ctx, kernel, time_major, 2, 0, 1);
  // Shaped [1, C_out], the bias broadcasts over time while the channels line up.
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  if (silu) y = ggml_silu(ctx, y);
  return ggml_cont(ctx, ggml_transpose(ctx, y));
}

// One layer's self-attention over a [d, T] under its window mask (F16).
ggml_tensor* encoder_self_attn(ggml_context* ctx, ggml_tensor* a, const EncoderLayerWeights& l,
                               const MoonshineStreamingHParams& h, ggml_tensor* mask, bool flash) {
  const std::int64_t hd = h.enc_head_dim;
  const std::int64_t H = h.enc_n_heads;
  const std::int64_t T = a->ne[1];
  // Projects to [hd * H, T], splits that into [hd, H, T] and swaps the last two dimensions, so
  // each head holds its own [hd, T] matrix.
  auto heads = [&](ggml_tensor* weight) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, weight, a), hd, H, T), 0, 2, 1, 3));
  };
  ggml_tensor* merged =
      moonshine::padded_attention(ctx, heads(l.attn_q_w), heads(l.attn_k_w), heads(l.attn_v_w), mask, flash,
                                  moonshine::padded_head_width(hd, h.pad_head_dim_to_multiple_of));
  return ggml_mul_mat(ctx, l.attn_out_w, merged);
}

// Reads tensors back after a computation, so it has to run before the scheduler is reset for
// another graph. block_outs holds only the blocks chosen while the graph was built.
void dump_encoder(const EncoderGraph& g) {
  dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
  dump_tensor("enc.embedder.cmvn.out", g.tap_cmvn, "encoder.embedder.cmvn");
  dump_tensor("enc.embedder.comp.out", g.tap_comp, "encoder.embedder.comp");
  dump_tensor("enc.embedder.linear.out", g.tap_linear, "encoder.embedder.linear");
  dump_tensor("enc.embedder.conv1.out", g.tap_conv1, "encoder.embedder.conv1");
  dump_tensor("enc.embedder.conv2.out", g.tap_conv2, "encoder.embedder.conv2");
  for (const auto& [index, tensor] : g.block_outs) {
    const std::string name = "enc.block." + std::to_string(index) + ".out";
    const std::string source = "encoder.block" + std::to_string(index) + ".out";
    dump_tensor(name.c_str(), tensor, source.c_str());
  }
  dump_tensor("enc.final", g.out, "encoder.final");
}

}  // namespace

// Each convolution halves the count rounding up, so 10 input frames become 5 and then 3: ((10 + 1)
// / 2 + 1) / 2 = 3. Samples short of a whole frame are dropped by the division, and huge counts
// are capped at the 32-bit maximum.
std::int32_t encoder_frames(const MoonshineStreamingHParams& h, std::int64_t n_samples) {
  if (h.frame_len <= 0 || n_samples <= 0) return 0;
  const std::int64_t t0 = n_samples / h.frame_len;
  const std::int64_t t = ((t0 + 1) / 2 + 1) / 2;
  return t0 < 1 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(t, std::numeric_limits<std::int32_t>::max()));
}

// With n = 12 the last index is 11 and the quarters fall at 2.75, 5.5 and 8.25, so blocks 0, 3, 6,
// 8 and 11 are chosen.
bool dump_block_selected(std::int32_t i, std::int32_t n) {
  if (n <= 8 || i == 0 || i == n - 1) return true;
  const double last = static_cast<double>(n - 1);
  for (const double fraction : {0.25, 0.5, 0.75}) {
    if (i == static_cast<std::int32_t>(std::nearbyint(last * fraction))) return true;
  }
  return false;
}

// With left = 3 and right = 2, query 5 sees keys 3, 4, 5 and 6: left counts the frame itself,
// while right - 1 frames lie ahead, so a right of 0 or 1 gives no look-ahead. The storage is
// reassigned on each call, which lets one vector serve layers in turn.
void fill_swa_mask(std::vector<float>& mask, std::int32_t T, std::int32_t left, std::int32_t right) {
  const std::size_t n = static_cast<std::size_t>(T);
  mask.assign(n * n, -std::numeric_limits<float>::infinity());
  for (std::int64_t q = 0; q < T; ++q) {
    for (std::int64_t k = 0; k < T; ++k) {
      const std::int64_t back = q - k;
      const std::int64_t ahead = k - q;
      if ((back >= 0 && back < left) || (ahead >= 1 && ahead < right)) {
        // Keys vary fastest, matching ggml's first dimension for a [T, T] mask.
        mask[static_cast<std::size_t>(q) * n + static_cast<std::size_t>(k)] = 0.0f;
      }
    }
  }
}

// Only describes the computation; no sample or mask value is read here. Every failure is logged
// and shows as a null graph, so callers must test the returned pointers before use.
EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, std::int32_t n_samples, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_samples <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
    return g;
  }
  const std::int32_t t0 = h.frame_len > 0 ? n_samples / h.frame_len : 0;
  const std::int32_t T = encoder_frames(h, n_samples);
  if (t0 < 1 || T < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)", n_samples);
    return g;
  }
  // The reshape below needs exactly frame_len * t0 elements, so a partial last frame is refused
  // rather than cut off.
  if (n_samples % h.frame_len != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                   "before calling)",
                   n_samples, h.frame_len);
    return g;
  }
  g.n_frames = T;
  g.audio_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
  ggml_set_name(g.audio_in, "enc.audio.in");
  ggml_set_input(g.audio_in);
  transcribe_dump_keep_output(g.audio_in);

  ggml_tensor* x = ggml_reshape_2d(ctx, g.audio_in, h.frame_len, t0);
  // ggml_norm works along the first dimension, so each frame is normalised by its own mean and
  // variance, independent of its neighbours.
  x = kept(ggml_norm(ctx, x, h.cmvn_eps), "enc.embedder.cmvn.out");
  g.tap_cmvn = x;
  // asinh(k·x) = log(k·x + sqrt((k·x)² + 1)) with a learned k = exp(log_k).
  ggml_tensor* y = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
  // Worked value: y = 0.75 gives a root of sqrt(0.5625 + 1) = 1.25 and log(2), about 0.693. Zero
  // stays zero, as log(0 + 1).
  ggml_tensor* y2 = ggml_sqr(ctx, y);
  ggml_tensor* root = ggml_sqrt(ctx, ggml_add(ctx, y2, ggml_fill(ctx, y2, 1.0f)));
  x = kept(ggml_log(ctx, ggml_add(ctx, y, root)), "enc.embedder.comp.out");
  g.tap_comp = x;
  x = kept(ggml_silu(ctx, ggml_mul_mat(ctx, w.linear_w, x)), "enc.embedder.linear.out");  // [d, T0]
  g.tap_linear = x;
  x = kept(causal_conv(ctx, x, w.conv1_w, w.conv1_b, true), "enc.embedder.conv1.out");  // [2d, T1]
  g.tap_conv1 = x;
  x = kept(causal_conv(ctx, x, w.conv2_w, w.conv2_b, false), "enc.embedder.conv2.out");  // [d, T]
  g.tap_conv2 = x;

  const std::int32_t n_layers = static_cast<std::int32_t>(w.enc_layers.size());
  for (std::int32_t i = 0; i < n_layers; ++i) {
    const EncoderLayerWeights& l = w.enc_layers[static_cast<std::size_t>(i)];
    const std::string mask_name = "enc.swa_mask." + std::to_string(i);
    // Each layer gets its own mask input because the window sizes may differ between layers. The
    // push order is the layer order, which encode_window uses to pair a mask with its two window
    // numbers.
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T);
    ggml_set_name(mask, mask_name.c_str());
    ggml_set_input(mask);
    g.swa_masks.push_back(mask);
    ggml_tensor* a = transcribe_layer_norm(ctx, x, l.norm_attn_w, nullptr);
    // The host writes F32 and the graph converts to F16 itself; the zeros and infinities survive
    // the conversion exactly. Normalisation is applied to the branch only, so x passes through
    // both additions unnormalised until the final norm.
    x = ggml_add(ctx, x, encoder_self_attn(ctx, a, l, h, ggml_cast(ctx, mask, GGML_TYPE_F16), flash));
    ggml_tensor* b = transcribe_layer_norm(ctx, x, l.norm_ffn_w, nullptr);
    ggml_tensor* f = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.fc1_w, b), l.fc1_b));
    x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.fc2_w, f), l.fc2_b));
    // Block outputs are recorded only while dumping is enabled, at build time; turning dumps on
    // later does not add them to an existing graph.
    if (transcribe_dump_enabled() && dump_block_selected(i, n_layers)) {
      g.block_outs.emplace_back(i, kept(x, "enc.block." + std::to_string(i) + ".out"));
    }
  }
  g.out = transcribe_name_tensor(transcribe_layer_norm(ctx, x, w.enc_final_norm_w, nullptr), "enc.final");
  // Marking the result as an output stops the allocator from reusing its memory before it is read
  // back.
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// Does nothing when a scheduler already exists, so it can precede every allocation.
transcribe_status ensure_scheduler(MoonshineStreamingSession& s) {
  if (s.sched != nullptr) return TRANSCRIBE_OK;
  s.sched = transcribe_new_session_sched(s.compute_backends, s.streaming_model().backends, kSchedulerNodes);
  if (s.sched == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming: ggml_backend_sched_new failed");
  }
  return TRANSCRIBE_OK;
}

// The outputs are cleared before any check and filled only after a successful computation, so on
// failure the caller sees no frames.
transcribe_status encode_window(MoonshineStreamingSession& s, const float* pcm, std::int32_t n_samples, bool dump,
                                std::vector<float>& frames, std::int32_t& n_frames) {
  const MoonshineStreamingModel& m = s.streaming_model();
  const MoonshineStreamingHParams& h = m.hparams;
  frames.clear();
  n_frames = 0;
  if (pcm == nullptr || n_samples <= 0 || h.frame_len <= 0 || n_samples % h.frame_len != 0) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n_samples, h.frame_len);
  }
  const std::int64_t start = ggml_time_us();
  if (!moonshine::reset_graph_ctx(&s, 16 * moonshine::kMiB)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine_streaming encode_window: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, h, n_samples, s.flash_enc);
  // Early exits leave audio_in null, whereas a failed graph creation leaves only graph null, hence
  // the three tests. The builder has already logged the reason.
  if (g.audio_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status status = ensure_scheduler(s); status != TRANSCRIBE_OK) return status;
  // Drops the previous graph's allocation; the scheduler needs this before it takes another graph.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine_streaming encode_window: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  ggml_backend_tensor_set(g.audio_in, pcm, 0, static_cast<std::size_t>(n_samples) * sizeof(float));
  std::vector<float> mask;
  for (std::size_t i = 0; i < g.swa_masks.size(); ++i) {
    // Layer i owns entries 2i and 2i + 1, so layer 3 reads 6 and 7. Hyperparameter validation
    // fixes the list at two entries per declared layer.
    fill_swa_mask(mask, g.n_frames, h.sliding_windows[2 * i], h.sliding_windows[2 * i + 1]);
    ggml_backend_tensor_set(g.swa_masks[i], mask.data(), 0, mask.size() * sizeof(float));
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine_streaming encode_window: encoder compute failed");
  }
  if (dump && transcribe_dump_enabled()) dump_encoder(g);
  // The output's first dimension is the model width, so a straight copy already lies frame after
  // frame.
  frames.resize(static_cast<std::size_t>(g.n_frames) * static_cast<std::size_t>(h.enc_d_model));
  ggml_backend_tensor_get(g.out, frames.data(), 0, frames.size() * sizeof(float));
  n_frames = g.n_frames;
  // The time also covers building, allocation and any dump; failed runs add nothing.
  s.encode_us += ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
