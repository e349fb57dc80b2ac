/*
 * Fills the hyperparameter record from the metadata of a GGUF file and refuses files the engine
 * cannot run. read_hparams settles the head kind first, since read_head chooses its keys by it,
 * then reads encoder, head and front end. That order matters: the head check needs d_model and the
 * front-end check needs feat_in, both set by read_encoder. The first failure ends the read and
 * leaves the record partly filled, so it is usable only after TRANSCRIBE_OK. frame_ms later
 * derives the length of an encoder frame from the finished record.
 */
#include "speech-engine/families/gigaam/gigaam_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"

namespace transcribe::gigaam {
namespace {

constexpr double kUsualFrameMs = 40.0;

// Returns from the enclosing function on the first failed read, so it fits only functions that
// return transcribe_status. The do/while shell makes each use a single statement, and the name is
// undefined again at the end of the namespace.
#define GIGAAM_TRY(expression)                                                \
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

transcribe_status req_str(const gguf_context* gguf, const char* key, std::string& out) {
  return transcribe_kv_req_str(gguf, key, kLabel, out);
}

transcribe_status req_f32(const gguf_context* gguf, const char* key, float& out) {
  return transcribe_kv_req_f32(gguf, key, kLabel, out);
}

// Reads all encoder keys before checking any value, so a missing key is reported ahead of a bad
// one.
transcribe_status read_encoder(const gguf_context* gguf, GigaamHParams& h) {
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.n_layers", h.n_layers));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.d_model", h.d_model));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.n_heads", h.n_heads));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.d_ff", h.d_ff));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.conv_kernel", h.conv_kernel));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.subsampling_factor", h.subsampling_factor));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.subs_kernel_size", h.subs_kernel_size));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.pos_emb_max_len", h.pos_emb_max_len));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.encoder.feat_in", h.feat_in));
  GIGAAM_TRY(req_str(gguf, "stt.gigaam.encoder.self_attention_model", h.self_attention_model));
  GIGAAM_TRY(req_str(gguf, "stt.gigaam.encoder.conv_norm_type", h.conv_norm_type));
  // The test for n_heads < 1 has to come first, as it keeps the remainder from dividing by zero.
  // Each head gets an equal share of the width: d_model 768 with 16 heads gives 48 per head, while
  // 768 with 10 heads leaves 8 over and is refused.
  if (h.n_heads < 1 || h.d_model % h.n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)",
                h.d_model, h.n_heads);
  }
  // The graph builds rotary attention only, so weights made for another position scheme are turned
  // away here.
  if (h.self_attention_model != "rotary") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: unsupported self_attention_model=%s (expected rotary)",
                h.self_attention_model.c_str());
  }
  if (h.conv_norm_type != "layer_norm") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)",
                h.conv_norm_type.c_str());
  }
  // Both convolutions keep their lengths only with odd kernels: the subsampling masks assume
  // (T - 1) / 2 + 1 frames per stage, and the convolution module adds its output to its input.
  if (h.subs_kernel_size < 1 || h.subs_kernel_size % 2 == 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: subs_kernel_size=%d must be odd", h.subs_kernel_size);
  }
  if (h.conv_kernel < 1 || h.conv_kernel % 2 == 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: conv_kernel=%d must be odd", h.conv_kernel);
  }
  return TRANSCRIBE_OK;
}

// Reads only the keys of the head kind already stored in the record. The fields of the other kind
// keep their defaults and mean nothing, so check head_kind before using them.
transcribe_status read_head(const gguf_context* gguf, GigaamHParams& h) {
  if (h.head_kind == kHeadCtc) {
    GIGAAM_TRY(req_u32(gguf, "stt.gigaam.head.feat_in", h.head_feat_in));
    GIGAAM_TRY(req_u32(gguf, "stt.gigaam.head.num_classes", h.head_num_classes));
    // The CTC head works directly on encoder frames, so its input width must be the encoder's
    // output width.
    if (h.head_feat_in != h.d_model) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", h.head_feat_in,
                  h.d_model);
    }
    return TRANSCRIBE_OK;
  }
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.predictor.hidden", h.pred_hidden));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.predictor.n_layers", h.pred_n_layers));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.predictor.vocab", h.pred_vocab));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.joint.hidden", h.joint_hidden));
  GIGAAM_TRY(req_u32(gguf, "stt.gigaam.joint.num_classes", h.joint_num_classes));
  GIGAAM_TRY(req_str(gguf, "stt.gigaam.joint.activation", h.joint_activation));
  // In an RNN-T the token picked from the joint's classes is fed back to the prediction network,
  // so both sides must number the same set of tokens.
  if (h.pred_vocab != h.joint_num_classes) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", h.pred_vocab,
                h.joint_num_classes);
  }
  // Decoding runs one LSTM layer; a deeper prediction network would be decoded wrongly without a
  // word of warning.
  if (h.pred_n_layers != 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: predictor.n_layers=%d unsupported (expected 1)", h.pred_n_layers);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_frontend(const gguf_context* gguf, GigaamHParams& h) {
  GIGAAM_TRY(req_str(gguf, "stt.frontend.type", h.frontend_type));
  GIGAAM_TRY(req_u32(gguf, "stt.frontend.num_mels", h.num_mels));
  GIGAAM_TRY(req_u32(gguf, "stt.frontend.sample_rate", h.sample_rate));
  GIGAAM_TRY(req_u32(gguf, "stt.frontend.n_fft", h.n_fft));
  GIGAAM_TRY(req_u32(gguf, "stt.frontend.win_length", h.win_length));
  GIGAAM_TRY(req_u32(gguf, "stt.frontend.hop_length", h.hop_length));
  GIGAAM_TRY(req_str(gguf, "stt.frontend.window", h.window));
  GIGAAM_TRY(req_str(gguf, "stt.frontend.normalize", h.normalize));
  GIGAAM_TRY(req_f32(gguf, "stt.frontend.dither", h.dither));
  GIGAAM_TRY(req_f32(gguf, "stt.frontend.pre_emphasis", h.pre_emphasis));
  GIGAAM_TRY(req_f32(gguf, "stt.frontend.f_min", h.f_min));
  GIGAAM_TRY(req_f32(gguf, "stt.frontend.f_max", h.f_max));
  // The one key here that may be absent; the default passed for it is false.
  GIGAAM_TRY(transcribe_kv_opt_bool(gguf, "stt.frontend.center", kLabel, false, h.center));
  GIGAAM_TRY(req_str(gguf, "stt.frontend.mel_norm", h.mel_norm));
  GIGAAM_TRY(req_f32(gguf, "stt.frontend.log_clamp_min", h.log_clamp_min));
  GIGAAM_TRY(req_f32(gguf, "stt.frontend.log_clamp_max", h.log_clamp_max));
  // The mel bands are the input channels of the encoder's first convolution, so the two counts,
  // stored under separate keys, have to agree.
  if (h.feat_in != h.num_mels) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", h.feat_in,
                h.num_mels);
  }
  // A zero hop divides by zero and a window longer than the FFT frame writes past it.
  // The front-end settings are checked (and named) by the engine's one front-end check; the
  // frequency limits are checked once the front end is built, when it is known whether they place
  // the filterbank.
  FrontendSettings frontend;
  // Only the five sizes are handed over; the other fields of the settings keep their own defaults.
  frontend.sample_rate = h.sample_rate;
  frontend.num_mels = h.num_mels;
  frontend.n_fft = h.n_fft;
  frontend.win_length = h.win_length;
  frontend.hop_length = h.hop_length;
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  // The hop is a divisor in the frame count of compute_log_mel and a factor in frame_ms, so zero
  // has no meaning in either.
  if (h.hop_length < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: frontend hop_length=%d must be at least 1", h.hop_length);
  }
  // Both limits are allowed: a window equal to n_fft fills the whole FFT frame, and a shorter one
  // is followed by zeros.
  if (h.win_length < 1 || h.win_length > h.n_fft) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: frontend win_length=%d must be between 1 and n_fft=%d", h.win_length,
                h.n_fft);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* gguf, GigaamHParams& h) {
  std::string kind;
  GIGAAM_TRY(req_str(gguf, "stt.gigaam.head_kind", kind));
  // The match is exact and case-sensitive. An unknown kind is an error and does not fall back to
  // the field's RNN-T default.
  if (kind == "rnnt") {
    h.head_kind = kHeadRnnt;
  } else if (kind == "ctc") {
    h.head_kind = kHeadCtc;
  } else {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
  }
  GIGAAM_TRY(read_encoder(gguf, h));
  GIGAAM_TRY(read_head(gguf, h));
  return read_frontend(gguf, h);
}

// Uses the graph's fixed factor of 4, not the stored subsampling_factor, because that is what the
// encoder really does. Hop 160 at 16000 Hz gives 1000 x 160 x 4 / 16000 = 40 ms. The guard also
// covers a hop below 1, which would give frames of no length.
double frame_ms(const GigaamHParams& h) {
  if (h.sample_rate < 1 || h.hop_length < 1) {
    return kUsualFrameMs;
  }
  return 1000.0 * static_cast<double>(h.hop_length) * kSubsampling / static_cast<double>(h.sample_rate);
}

#undef GIGAAM_TRY

}  // namespace transcribe::gigaam
