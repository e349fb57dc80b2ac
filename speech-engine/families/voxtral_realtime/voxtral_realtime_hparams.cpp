/*
 * Fills an HParams from the key-value section of a gguf file and turns away a model whose values
 * the family cannot run. read_hparams goes through four readers, one per group of keys, then two
 * checks over the filled struct, and the first failure ends the whole read with its status. The
 * second check takes for granted what the first has established. The two frame-count functions at
 * the end are plain integer arithmetic that touches no HParams.
 */
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"

#include <initializer_list>

namespace transcribe::voxtral_realtime {
namespace {

// Bounds of the values a run turns into buffer sizes: the padding of a clip is (32 + delay + 12)
// tokens of samples, so these keep it to seconds of audio whatever the file says.
constexpr std::int32_t kMaxDelayTokens = 30;
// Together with the rule in check_uses that a token lasts at most one second, this caps the
// padding: 32 + 30 + 12 = 74 tokens are at most 74 seconds, or 74 x 192000 = 14,208,000 samples.
constexpr std::int32_t kMaxSampleRate = 192000;
constexpr std::int32_t kMaxFft = 65536;

// Leaves the enclosing function with the status of the first step that fails, so it fits only
// functions that return transcribe_status. The do/while wrapper makes it one statement, which
// keeps it correct under an if without braces.
#define VXRT_TRY(expression)                                                  \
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

// Each value goes straight into h as it is read, so after a failure h is partly filled and must
// not be used. Ranges and relations between fields wait for check_model and check_uses, when all
// the groups are present.
transcribe_status read_encoder(const gguf_context* g, HParams& h) {
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.n_layers", h.enc_n_layers));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.d_model", h.enc_d_model));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.n_heads", h.enc_n_heads));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.n_kv_heads", h.enc_n_kv_heads));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.head_dim", h.enc_head_dim));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.ffn_dim", h.enc_ffn_dim));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.num_mel_bins", h.enc_num_mel_bins));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.max_position_embeddings", h.enc_max_positions));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.encoder.sliding_window", h.enc_sliding_window));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.voxtral_realtime.encoder.rope_theta", kLabel, h.enc_rope_theta));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.voxtral_realtime.encoder.rms_norm_eps", kLabel, h.enc_rms_norm_eps));
  VXRT_TRY(transcribe_kv_req_str(g, "stt.voxtral_realtime.encoder.hidden_act", kLabel, h.enc_hidden_act));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.projector.downsample_factor", h.downsample_factor));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.projector.input_dim", h.proj_input_dim));
  VXRT_TRY(transcribe_kv_req_str(g, "stt.voxtral_realtime.projector.hidden_act", kLabel, h.proj_hidden_act));
  return req_u32(g, "stt.voxtral_realtime.projector.audio_length_per_tok", h.audio_length_per_tok);
}

transcribe_status read_decoder(const gguf_context* g, HParams& h) {
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.n_layers", h.dec_n_layers));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.hidden_size", h.dec_hidden));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.intermediate_size", h.dec_intermediate));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.n_heads", h.dec_n_heads));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.n_kv_heads", h.dec_n_kv_heads));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.head_dim", h.dec_head_dim));
  VXRT_TRY(transcribe_kv_req_str(g, "stt.voxtral_realtime.decoder.hidden_act", kLabel, h.dec_hidden_act));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.voxtral_realtime.decoder.rms_norm_eps", kLabel, h.dec_rms_norm_eps));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.voxtral_realtime.decoder.rope_theta", kLabel, h.dec_rope_theta));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.sliding_window", h.dec_sliding_window));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.decoder.max_position_embeddings", h.dec_max_position));
  // A clip takes one position per audio token and one more for the first generated token.
  VXRT_TRY(
      transcribe_kv_at_least(kLabel, "stt.voxtral_realtime.decoder.max_position_embeddings", h.dec_max_position, 2));
  // A file without this key counts as tied, and only an explicit false meets the refusal in
  // check_model.
  VXRT_TRY(transcribe_kv_opt_bool(g, "stt.voxtral_realtime.decoder.tie_word_embeddings", kLabel, true,
                                  h.tie_word_embeddings));
  return req_u32(g, "stt.voxtral_realtime.decoder.vocab_size", h.vocab_size);
}

transcribe_status read_time(const gguf_context* g, HParams& h) {
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.time.default_num_delay_tokens", h.default_delay_tokens));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.voxtral_realtime.time.embed_theta", kLabel, h.time_embed_theta));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.time.embed_dim", h.time_embed_dim));
  VXRT_TRY(req_u32(g, "stt.voxtral_realtime.time.ada_hidden", h.ada_hidden));
  std::uint32_t pad = 0;
  // An absent key gives 32, but one of the wrong type fails the load instead of quietly falling
  // back to 32. Whether the id lies inside the vocabulary is left to check_vocabulary, which has
  // the tokenizer's size.
  switch (transcribe_kv_try_u32(g, "stt.voxtral_realtime.streaming_pad_token_id", pad)) {
    case TRANSCRIBE_KV_ABSENT: h.streaming_pad_id = 32; return TRANSCRIBE_OK;
    case TRANSCRIBE_KV_READ:
      return transcribe_kv_hold_u32(kLabel, "stt.voxtral_realtime.streaming_pad_token_id", pad, h.streaming_pad_id);
    default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: streaming_pad_token_id wrong type");
  }
}

transcribe_status read_frontend(const gguf_context* g, HParams& h) {
  VXRT_TRY(transcribe_kv_req_str(g, "stt.frontend.type", kLabel, h.fe_type));
  VXRT_TRY(req_u32(g, "stt.frontend.num_mels", h.fe_num_mels));
  VXRT_TRY(req_u32(g, "stt.frontend.sample_rate", h.fe_sample_rate));
  VXRT_TRY(req_u32(g, "stt.frontend.n_fft", h.fe_n_fft));
  VXRT_TRY(req_u32(g, "stt.frontend.win_length", h.fe_win_length));
  VXRT_TRY(req_u32(g, "stt.frontend.hop_length", h.fe_hop_length));
  VXRT_TRY(transcribe_kv_req_str(g, "stt.frontend.window", kLabel, h.fe_window));
  VXRT_TRY(transcribe_kv_req_str(g, "stt.frontend.normalize", kLabel, h.fe_normalize));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.frontend.global_log_mel_max", kLabel, h.fe_global_log_mel_max));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.frontend.dither", kLabel, h.fe_dither));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.frontend.pre_emphasis", kLabel, h.fe_pre_emphasis));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_min", kLabel, h.fe_f_min));
  VXRT_TRY(transcribe_kv_req_f32(g, "stt.frontend.f_max", kLabel, h.fe_f_max));
  VXRT_TRY(transcribe_kv_opt_str(g, "stt.frontend.pad_mode", kLabel, "reflect", h.fe_pad_mode));
  VXRT_TRY(transcribe_kv_opt_str(g, "stt.frontend.mel_norm", kLabel, "slaney", h.fe_mel_norm));
  return transcribe_kv_opt_bool(g, "stt.frontend.center", kLabel, true, h.fe_center);
}

// Zero fails just as a negative value does, so a value that passes may serve as a divisor.
bool all_positive(std::initializer_list<std::int32_t> values) {
  for (const std::int32_t v : values) {
    if (v < 1) return false;
  }
  return true;
}

transcribe_status check_model(const HParams& h) {
  if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_ffn_dim, h.enc_num_mel_bins,
                     h.enc_sliding_window})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: encoder hparams must be positive");
  }
  // The equality also makes n_kv_heads positive, as n_heads has already passed the test above;
  // that is why the list there leaves it out.
  if (h.enc_n_heads != h.enc_n_kv_heads) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  }
  // Widened before multiplying because the product of two 32-bit fields may not fit in 32 bits:
  // 65536 x 65536 is 4294967296, which no input_dim can match. With d_model 1280 and a factor of
  // 4, input_dim has to be 5120.
  const std::int64_t stacked = std::int64_t{h.enc_d_model} * h.downsample_factor;
  if (h.proj_input_dim != stacked) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                h.proj_input_dim, static_cast<long long>(stacked));
  }
  if (!all_positive({h.dec_n_layers, h.dec_hidden, h.dec_n_heads}) ||
      !all_positive({h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate})) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: decoder hparams must be positive");
  }
  // The remainder is defined only because n_kv_heads was found positive just above. Each key/value
  // head serves n_heads / n_kv_heads query heads, so 32 over 8 gives groups of 4, while 32 over 6
  // leaves 2 heads over and is refused.
  if (h.dec_n_heads % h.dec_n_kv_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)",
                h.dec_n_heads, h.dec_n_kv_heads);
  }
  if (!h.tie_word_embeddings) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: decoder expects tied lm_head");
  if (h.dec_hidden_act != "silu" && h.dec_hidden_act != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: unsupported decoder hidden_act \"%s\"",
                h.dec_hidden_act.c_str());
  }
  if (h.enc_hidden_act != "silu" && h.enc_hidden_act != "swish") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: unsupported encoder hidden_act \"%s\"",
                h.enc_hidden_act.c_str());
  }
  if (h.proj_hidden_act != "gelu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: unsupported projector hidden_act \"%s\"",
                h.proj_hidden_act.c_str());
  }
  if (h.time_embed_dim != h.dec_hidden) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.time_embed_dim,
                h.dec_hidden);
  }
  if (h.fe_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: unsupported frontend type \"%s\"", h.fe_type.c_str());
  }
  return TRANSCRIBE_OK;
}

// Checks beyond the key table, each guarding a use that would otherwise go wrong at run time.
transcribe_status check_uses(const HParams& h) {
  // A stream's encoder chunk of up to 512 frames must fit the cache after it is compacted to the
  // window.
  if (std::int64_t{h.enc_sliding_window} + kEncoderChunkFrames > kEncoderCacheSlots) {
    // The largest window that passes is 1536 - 512 = 1024; a window of 1025 needs 1537 slots and
    // is refused. The sum is taken in 64 bits so that a window close to INT32_MAX cannot wrap to a
    // negative number and slip through.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "voxtral_realtime: encoder sliding_window (%d) leaves no room for a %d-frame chunk in the "
                "%d-slot encoder cache",
                h.enc_sliding_window, kEncoderChunkFrames, kEncoderCacheSlots);
  }
  // The framing divides by the sample rate and the token length and pads with whole tokens.
  if (!all_positive({h.fe_sample_rate, h.fe_n_fft, h.fe_win_length, h.fe_hop_length, h.audio_length_per_tok}) ||
      h.fe_sample_rate > kMaxSampleRate || h.fe_n_fft > kMaxFft || h.samples_per_token() > h.fe_sample_rate) {
    // The last term holds a token to one second of audio: 8 mel frames of 160 samples make 1280,
    // well below a rate of 16000, whereas 101 such frames make 16160 and are refused.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "voxtral_realtime: frontend sizes out of range (sample_rate=%d n_fft=%d win_length=%d "
                "hop_length=%d audio_length_per_tok=%d)",
                h.fe_sample_rate, h.fe_n_fft, h.fe_win_length, h.fe_hop_length, h.audio_length_per_tok);
  }
  // The front end's rows are the encoder's input channels.
  if (h.fe_num_mels != h.enc_num_mel_bins) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: frontend num_mels (%d) != encoder num_mel_bins (%d)",
                h.fe_num_mels, h.enc_num_mel_bins);
  }
  // Both ends are allowed, and 30 is the delay for which the padding bound at the top was worked
  // out.
  if (h.default_delay_tokens < 0 || h.default_delay_tokens > kMaxDelayTokens) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime: default_num_delay_tokens (%d) outside [0, %d]",
                h.default_delay_tokens, kMaxDelayTokens);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// check_model must come before check_uses: a negative encoder window, for one, would pass the
// cache-room test and is caught only by the positivity test in check_model. bos_id, eos_id and
// n_vocab are not set here; they come from the tokenizer.
transcribe_status read_hparams(const gguf_context* gguf, HParams& h) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  VXRT_TRY(read_encoder(gguf, h));
  VXRT_TRY(read_decoder(gguf, h));
  VXRT_TRY(read_time(gguf, h));
  VXRT_TRY(read_frontend(gguf, h));
  VXRT_TRY(check_model(h));
  return check_uses(h);
}

// Above 4 mel frames this equals n / 2 rounded down: 5 gives 3 / 2 + 1 = 2, 6 gives 3 and 100
// gives 50. Zero and negative counts give 0. The result is narrowed to 32 bits, so the count must
// stay below 2^32.
std::int32_t encoder_frames(std::int64_t n_mel_frames) {
  return n_mel_frames > 4 ? static_cast<std::int32_t>((n_mel_frames - 2) / 2 + 1) : 0;
}

// Encoder frames that do not fill a whole token are dropped: 103 mel frames give 51 encoder
// frames, and a factor of 4 makes that 12 tokens with 3 frames left over. Five mel frames give 2
// encoder frames but no token at that factor. A factor below 1 returns 0 before any division.
std::int32_t audio_tokens(std::int64_t n_mel_frames, std::int32_t downsample) {
  return downsample >= 1 ? encoder_frames(n_mel_frames) / downsample : 0;
}

#undef VXRT_TRY

}  // namespace transcribe::voxtral_realtime
