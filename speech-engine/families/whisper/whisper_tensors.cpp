/*
 * Binds the tensors of a loaded weight file to the model's pointers and builds the log-mel front
 * end. Tables of entries pair each pointer with a name, the allowed element types and the sizes
 * derived from the hyperparameters; one routine walks a table and stops at the first tensor that
 * fails. Binding goes from the front end and encoder stem through the encoder layers to the
 * decoder and its layers. The front end is set up separately, from filterbank and window samples
 * that the caller hands over.
 */
#include "speech-engine/families/whisper/whisper_tensors.h"

#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/tensor_check.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/whisper_hparams.h"

#include <cstdio>
#include <span>
#include <utility>

namespace transcribe::whisper {
namespace {

// The entries hold spans over these arrays, so the arrays need static lifetime.
constexpr ggml_type kF32[] = {GGML_TYPE_F32};
constexpr ggml_type kConvTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16};

// One catalogue row: where the pointer goes, the name (a pattern for block tensors), the allowed
// types and the expected sizes, innermost first.
struct Entry {
  // Points into the caller's tensor record, which must not move or resize its layers while the
  // entry is in use.
  ggml_tensor** slot;
  const char* name;
  std::span<const ggml_type> types;
  std::vector<std::int64_t> ne;
};

// Binds one table. A block of -1 takes the names literally; otherwise each name is a format whose
// %d becomes the block number, so block 3 turns enc.blocks.%d.attn.q.weight into
// enc.blocks.3.attn.q.weight.
bool bind_entries(ggml_context* weights, const std::vector<Entry>& entries, int block) {
  char name[128];
  for (const Entry& entry : entries) {
    const char* full = entry.name;
    if (block >= 0) {
      std::snprintf(name, sizeof name, entry.name, block);
      full = name;
    }
    *entry.slot = transcribe_get_tensor_checked(weights, full, entry.types, entry.ne, kLabel);
    // The failing slot is left null and later entries are not looked up.
    if (*entry.slot == nullptr) {
      return false;
    }
  }
  return true;
}

// Describes one encoder layer of width d and feed-forward width f. Sizes run innermost first, so
// fc1 as {d, f} maps d inputs to f outputs and fc2 maps them back. The attention key has a weight
// but no bias.
std::vector<Entry> encoder_entries(WhisperEncoderLayer& l, std::int64_t d, std::int64_t f) {
  return {
      {&l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", kF32, {d}},
      {&l.norm_attn_b, "enc.blocks.%d.norm_attn.bias", kF32, {d}},
      {&l.attn_q_w, "enc.blocks.%d.attn.q.weight", kMatrixTypes, {d, d}},
      {&l.attn_q_b, "enc.blocks.%d.attn.q.bias", kF32, {d}},
      {&l.attn_k_w, "enc.blocks.%d.attn.k.weight", kMatrixTypes, {d, d}},
      {&l.attn_v_w, "enc.blocks.%d.attn.v.weight", kMatrixTypes, {d, d}},
      {&l.attn_v_b, "enc.blocks.%d.attn.v.bias", kF32, {d}},
      {&l.attn_out_w, "enc.blocks.%d.attn.out.weight", kMatrixTypes, {d, d}},
      {&l.attn_out_b, "enc.blocks.%d.attn.out.bias", kF32, {d}},
      {&l.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", kF32, {d}},
      {&l.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", kF32, {d}},
      {&l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", kMatrixTypes, {d, f}},
      {&l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", kF32, {f}},
      {&l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", kMatrixTypes, {f, d}},
      {&l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", kF32, {d}},
  };
}

// Describes one decoder layer: the encoder's pattern with a cross-attention group between
// self-attention and feed-forward. Its key and value weights are square in the decoder width d, so
// they bind only when the encoder output has that width too.
std::vector<Entry> decoder_entries(WhisperDecoderLayer& l, std::int64_t d, std::int64_t f) {
  return {
      {&l.norm_self_w, "dec.blocks.%d.norm_self.weight", kF32, {d}},
      {&l.norm_self_b, "dec.blocks.%d.norm_self.bias", kF32, {d}},
      {&l.self_q_w, "dec.blocks.%d.self_attn.q.weight", kMatrixTypes, {d, d}},
      {&l.self_q_b, "dec.blocks.%d.self_attn.q.bias", kF32, {d}},
      {&l.self_k_w, "dec.blocks.%d.self_attn.k.weight", kMatrixTypes, {d, d}},
      {&l.self_v_w, "dec.blocks.%d.self_attn.v.weight", kMatrixTypes, {d, d}},
      {&l.self_v_b, "dec.blocks.%d.self_attn.v.bias", kF32, {d}},
      {&l.self_out_w, "dec.blocks.%d.self_attn.out.weight", kMatrixTypes, {d, d}},
      {&l.self_out_b, "dec.blocks.%d.self_attn.out.bias", kF32, {d}},
      {&l.norm_cross_w, "dec.blocks.%d.norm_cross.weight", kF32, {d}},
      {&l.norm_cross_b, "dec.blocks.%d.norm_cross.bias", kF32, {d}},
      {&l.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", kMatrixTypes, {d, d}},
      {&l.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", kF32, {d}},
      {&l.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", kMatrixTypes, {d, d}},
      {&l.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", kMatrixTypes, {d, d}},
      {&l.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", kF32, {d}},
      {&l.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", kMatrixTypes, {d, d}},
      {&l.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", kF32, {d}},
      {&l.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", kF32, {d}},
      {&l.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", kF32, {d}},
      {&l.fc1_w, "dec.blocks.%d.ffn.fc1.weight", kMatrixTypes, {d, f}},
      {&l.fc1_b, "dec.blocks.%d.ffn.fc1.bias", kF32, {f}},
      {&l.fc2_w, "dec.blocks.%d.ffn.fc2.weight", kMatrixTypes, {f, d}},
      {&l.fc2_b, "dec.blocks.%d.ffn.fc2.bias", kF32, {d}},
  };
}

}  // namespace

transcribe_status bind_tensors(ggml_context* weights, const WhisperHParams& h, WhisperTensors& t) {
  if (weights == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t de = h.enc_d_model;
  const std::int64_t m = h.enc_num_mel_bins;
  // The filterbank has one column per non-redundant FFT bin: an fe_n_fft of 400 gives 400 / 2 + 1
  // = 201 by m mel bands. The window is stored at the full FFT length. Convolution weights are
  // kernel width, input channels, output channels.
  const std::vector<Entry> front = {
      {&t.mel_filterbank, "frontend.mel_filterbank", kF32, {h.fe_n_fft / 2 + 1, m}},
      {&t.window, "frontend.window", kF32, {h.fe_n_fft}},
      {&t.enc_conv0_w, "enc.conv.0.weight", kConvTypes, {3, m, de}},
      {&t.enc_conv0_b, "enc.conv.0.bias", kF32, {de}},
      {&t.enc_conv1_w, "enc.conv.1.weight", kConvTypes, {3, de, de}},
      {&t.enc_conv1_b, "enc.conv.1.bias", kF32, {de}},
      {&t.enc_pos_emb, "enc.pos_emb.weight", kF32, {de, h.enc_max_source_positions}},
      {&t.enc_final_norm_w, "enc.final_norm.weight", kF32, {de}},
      {&t.enc_final_norm_b, "enc.final_norm.bias", kF32, {de}},
  };
  if (!bind_entries(weights, front, -1)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The vector gets its final size before any entries are made, because they keep addresses of its
  // elements. Assigning fresh layers also drops pointers from an earlier binding.
  t.enc_layers.assign(static_cast<std::size_t>(h.enc_n_layers), WhisperEncoderLayer{});
  for (int i = 0; i < h.enc_n_layers; ++i) {
    if (!bind_entries(weights, encoder_entries(t.enc_layers[i], de, h.enc_ffn_dim), i)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  const std::int64_t dd = h.dec_d_model;
  // The embedding has one row of width dd per vocabulary entry; the step graphs use it both to
  // look tokens up and to produce logits.
  const std::vector<Entry> decoder = {
      {&t.dec_token_embd, "dec.token_embd.weight", kMatrixTypes, {dd, h.dec_vocab_size}},
      {&t.dec_pos_emb, "dec.pos_emb.weight", kF32, {dd, h.dec_max_target_positions}},
      {&t.dec_final_norm_w, "dec.final_norm.weight", kF32, {dd}},
      {&t.dec_final_norm_b, "dec.final_norm.bias", kF32, {dd}},
  };
  if (!bind_entries(weights, decoder, -1)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  t.dec_layers.assign(static_cast<std::size_t>(h.dec_n_layers), WhisperDecoderLayer{});
  for (int i = 0; i < h.dec_n_layers; ++i) {
    if (!bind_entries(weights, decoder_entries(t.dec_layers[i], dd, h.dec_ffn_dim), i)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status init_frontend(const WhisperHParams& h, std::vector<float>& filterbank, std::vector<float>& window,
                                std::optional<MelFrontend>& frontend) {
  // Both vectors are taken over before the first check, so they are consumed on every path. The
  // clear calls make them definitely empty, as a moved-from vector is otherwise in an unspecified
  // state.
  std::vector<float> bank = std::move(filterbank);
  std::vector<float> samples = std::move(window);
  filterbank.clear();
  window.clear();
  // Two names are accepted, and both lead to the same scaling below; any other value fails the
  // load.
  if (h.fe_normalize != "whisper_logmel" && h.fe_normalize != "per_utterance") {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", h.fe_normalize.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  MelFrontendConfig config;
  config.sample_rate = h.fe_sample_rate;
  config.num_mels = h.fe_num_mels;
  config.n_fft = h.fe_n_fft;
  config.win_length = h.fe_win_length;
  config.hop_length = h.fe_hop_length;
  config.pre_emphasis = h.fe_pre_emphasis;
  config.f_min = h.fe_f_min;
  config.f_max = h.fe_f_max;
  config.pad_mode = h.fe_pad_mode;
  config.window = h.fe_window;
  // The whisper log-mel scaling: log10 floored at 1e-10, clamped to the utterance maximum
  // minus 8, then (x + 4) / 4.
  config.normalize = "per_utterance";
  config.global_log_mel_max = 1.5f;
  config.mel_filterbank = std::move(bank);
  config.log_clamp_min = 0.0f;
  config.window_samples = std::move(samples);
  // The check has to read config before it is moved into the front end. A refusal returns here, so
  // a front end built earlier stays in place.
  if (transcribe_status status = transcribe_check_frontend(transcribe_mel_frontend_settings(config), kLabel);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // The old front end is destroyed before the new one is constructed, so if construction throws,
  // the optional is left empty.
  frontend.reset();
  frontend.emplace(std::move(config));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
