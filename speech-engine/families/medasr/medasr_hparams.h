#pragma once
// The medasr hyperparameters: every "stt.medasr." and "stt.frontend." key of a model file, read
// with exact types in file order and checked between the reads, before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::medasr {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "medasr";

struct MedAsrHParams {
  std::int32_t n_layers = 0;
  std::int32_t hidden = 0;
  std::int32_t n_heads = 0;
  std::int32_t n_kv_heads = 0;  // stored; keys and values use n_heads
  std::int32_t head_dim = 0;    // stored; the head size is hidden / n_heads
  std::int32_t intermediate = 0;
  std::string hidden_act;  // stored; the feed-forward activation is always SiLU
  std::int32_t conv_kernel = 0;
  float conv_residual_w0 = 1.0f;
  float conv_residual_w1 = 1.0f;
  float ff_residual_w0 = 1.0f;
  float ff_residual_w1 = 1.0f;
  float layer_norm_eps = 1e-5f;
  std::int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f;  // stored
  float rope_theta = 10000.0f;
  std::string rope_type;
  std::int32_t num_mel_bins = 0;
  std::int32_t sub_kernel = 0;
  std::int32_t sub_stride = 0;
  std::int32_t sub_channels = 0;
  std::int32_t sub_n_layers = 0;
  std::int32_t vocab_size = 0;
  std::int32_t blank_id = 0;
  std::string fe_type;  // the front-end strings are stored; the file's tensors fix the front end
  std::int32_t sample_rate = 0;
  std::int32_t num_mels = 0;
  std::int32_t n_fft = 0;
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  std::string fe_pad_mode;
  std::string fe_mel_norm;
  float log_clamp_min = 0.0f;
  float mel_lower_hz = 0.0f;
  float mel_upper_hz = 0.0f;
};

// Reads and checks every key. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT without a context;
// TRANSCRIBE_ERR_GGUF_LOAD after one message.
transcribe_status read_hparams(const gguf_context* gguf, MedAsrHParams& h);

// Whole milliseconds of audio per encoder frame: hop x stride^layers x 1000 / sample rate (a
// stride or layer count below 1 counts as a factor of 4); 0 when the hop or the rate is below 1.
std::int64_t ms_per_encoder_frame(const MedAsrHParams& h);

// Frames left by one "valid" subsampling convolution over t frames (0 when t < kernel).
std::int32_t subsampled_frames(std::int32_t t, std::int32_t kernel, std::int32_t stride);

// Encoder frames of t feature frames after both subsampling convolutions.
std::int32_t encoder_frames(const MedAsrHParams& h, std::int32_t t);

}  // namespace transcribe::medasr
