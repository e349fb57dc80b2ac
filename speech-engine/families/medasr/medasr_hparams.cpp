/*
 * Fills MedAsrHParams from a model file's keys and derives frame counts and durations from it.
 * read_hparams runs read_encoder, then the CTC keys, then read_frontend, and the first missing key
 * or failed check ends the chain with its status, leaving h partly filled. Checks follow the keys
 * they need, so later code such as the graph builder can rely on them. encoder_frames and
 * ms_per_encoder_frame work on the finished record and must describe the same subsampling that the
 * graph performs.
 */
#include "speech-engine/families/medasr/medasr_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"

namespace transcribe::medasr {
namespace {

// Returns from the enclosing function at the first status other than TRANSCRIBE_OK, so it fits
// only functions that return transcribe_status. The do-while makes it one statement, which keeps
// it intact under an if without braces.
#define MEDASR_TRY(expression)                                                \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status req_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

transcribe_status req_f32(const gguf_context* gguf, const char* key, float& out) {
  return transcribe_kv_req_f32(gguf, key, kLabel, out);
}

transcribe_status req_str(const gguf_context* gguf, const char* key, std::string& out) {
  return transcribe_kv_req_str(gguf, key, kLabel, out);
}

transcribe_status read_encoder(const gguf_context* gguf, MedAsrHParams& h) {
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.n_layers", h.n_layers));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.hidden", h.hidden));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.n_heads", h.n_heads));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.n_kv_heads", h.n_kv_heads));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.head_dim", h.head_dim));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.intermediate", h.intermediate));
  MEDASR_TRY(req_str(gguf, "stt.medasr.encoder.hidden_act", h.hidden_act));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.conv_kernel", h.conv_kernel));
  MEDASR_TRY(req_f32(gguf, "stt.medasr.encoder.conv_residual_w0", h.conv_residual_w0));
  MEDASR_TRY(req_f32(gguf, "stt.medasr.encoder.conv_residual_w1", h.conv_residual_w1));
  MEDASR_TRY(req_f32(gguf, "stt.medasr.encoder.ff_residual_w0", h.ff_residual_w0));
  MEDASR_TRY(req_f32(gguf, "stt.medasr.encoder.ff_residual_w1", h.ff_residual_w1));
  MEDASR_TRY(req_f32(gguf, "stt.medasr.encoder.layer_norm_eps", h.layer_norm_eps));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.max_pos_emb", h.max_pos_emb));
  MEDASR_TRY(req_f32(gguf, "stt.medasr.encoder.batch_norm_momentum", h.batch_norm_momentum));
  MEDASR_TRY(req_f32(gguf, "stt.medasr.encoder.rope_theta", h.rope_theta));
  MEDASR_TRY(req_str(gguf, "stt.medasr.encoder.rope_type", h.rope_type));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.num_mel_bins", h.num_mel_bins));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.sub_kernel", h.sub_kernel));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.sub_stride", h.sub_stride));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.sub_channels", h.sub_channels));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.encoder.sub_n_layers", h.sub_n_layers));
  // n_heads is tested first so the remainder never divides by zero. Attention splits hidden
  // evenly: 512 with 8 heads gives 64 per head, while 7 heads leave a remainder of 1 and are
  // refused.
  if (h.n_heads < 1 || h.hidden % h.n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", h.hidden,
                h.n_heads);
  }
  // The graph contains exactly two convolutions and encoder_frames applies its formula twice, so
  // another layer count would load but compute a different network.
  if (h.sub_n_layers != 2 || h.sub_stride != 2) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                h.sub_n_layers, h.sub_stride);
  }
  // attention passes fixed rotary scaling arguments, so a file asking for a scaled variant would
  // get wrong positions rather than an error.
  if (h.rope_type != "default") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr: unsupported rope_type=%s (expected default)", h.rope_type.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_frontend(const gguf_context* gguf, MedAsrHParams& h) {
  MEDASR_TRY(req_str(gguf, "stt.frontend.type", h.fe_type));
  MEDASR_TRY(req_u32(gguf, "stt.frontend.sample_rate", h.sample_rate));
  MEDASR_TRY(req_u32(gguf, "stt.frontend.num_mels", h.num_mels));
  MEDASR_TRY(req_u32(gguf, "stt.frontend.n_fft", h.n_fft));
  MEDASR_TRY(req_u32(gguf, "stt.frontend.win_length", h.win_length));
  MEDASR_TRY(req_u32(gguf, "stt.frontend.hop_length", h.hop_length));
  MEDASR_TRY(req_str(gguf, "stt.frontend.window", h.fe_window));
  MEDASR_TRY(req_str(gguf, "stt.frontend.normalize", h.fe_normalize));
  MEDASR_TRY(req_str(gguf, "stt.frontend.pad_mode", h.fe_pad_mode));
  MEDASR_TRY(req_str(gguf, "stt.frontend.mel_norm", h.fe_mel_norm));
  MEDASR_TRY(req_f32(gguf, "stt.frontend.log_clamp_min", h.log_clamp_min));
  MEDASR_TRY(req_f32(gguf, "stt.frontend.mel_lower_hz", h.mel_lower_hz));
  MEDASR_TRY(req_f32(gguf, "stt.frontend.mel_upper_hz", h.mel_upper_hz));
  // The features feed the first dense layer, whose input width is num_mel_bins; a front end of
  // another width would reach it unchecked.
  if (h.num_mels != h.num_mel_bins) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr: frontend.num_mels (%d) != encoder.num_mel_bins (%d)", h.num_mels,
                h.num_mel_bins);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* gguf, MedAsrHParams& h) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  MEDASR_TRY(read_encoder(gguf, h));
  // Both are read before the check below because the valid range of blank_id depends on
  // vocab_size.
  MEDASR_TRY(req_u32(gguf, "stt.medasr.ctc.vocab_size", h.vocab_size));
  MEDASR_TRY(req_u32(gguf, "stt.medasr.ctc.blank_id", h.blank_id));
  // The CTC collapse compares every frame's best class with the blank.
  MEDASR_TRY(transcribe_check_token_ids(kLabel, h.vocab_size, {{"blank_id", h.blank_id}}));
  MEDASR_TRY(read_frontend(gguf, h));
  // Checked before the file's filterbank and window are bound to these sizes, so a refusal names
  // the setting; the filterbank comes from the file, so the frequency limits place nothing.
  FrontendSettings frontend;
  frontend.sample_rate = h.sample_rate;
  frontend.num_mels = h.num_mels;
  frontend.n_fft = h.n_fft;
  frontend.win_length = h.win_length;
  frontend.hop_length = h.hop_length;
  return transcribe_check_frontend(frontend, kLabel);
}

// Multiplies before dividing so that rounding happens once, downwards: hop 160, stride 2, two
// layers and 16000 Hz give 160 x 4 x 1000 / 16000 = 40 ms.
std::int64_t ms_per_encoder_frame(const MedAsrHParams& h) {
  if (h.hop_length < 1 || h.sample_rate < 1) {
    return 0;
  }
  std::int64_t factor = 4;
  if (h.sub_stride >= 1 && h.sub_n_layers >= 1) {
    factor = 1;
    // Capped so that the product cannot overflow; the loader accepts two stride-2 layers only.
    constexpr std::int64_t kCap = std::int64_t{1} << 20;
    for (std::int32_t i = 0; i < h.sub_n_layers; ++i) {
      // Compares before multiplying. With stride 2 the factor may grow from 2^19 to 2^20, and the
      // next layer stops at the cap; a hop below 2^31 times 2^20 times 1000 still fits in 64 bits.
      if (factor > kCap / h.sub_stride) {
        factor = kCap;
        break;
      }
      factor *= h.sub_stride;
    }
  }
  return static_cast<std::int64_t>(h.hop_length) * factor * 1000 / h.sample_rate;
}

std::int32_t subsampled_frames(std::int32_t t, std::int32_t kernel, std::int32_t stride) {
  if (stride < 1) stride = 2;
  // The early return matters because integer division rounds towards zero: t = 4 with kernel 5 and
  // stride 2 would give -1 / 2 + 1 = 1 frame instead of 0.
  if (kernel < 1 || t < kernel) {
    return 0;
  }
  return (t - kernel) / stride + 1;
}

// A first result of 0 is below any accepted kernel, so it stays 0 in the second step. With kernel
// 5 and stride 2, 20 frames give 8 and then 2.
std::int32_t encoder_frames(const MedAsrHParams& h, std::int32_t t) {
  return subsampled_frames(subsampled_frames(t, h.sub_kernel, h.sub_stride), h.sub_kernel, h.sub_stride);
}

#undef MEDASR_TRY

}  // namespace transcribe::medasr
