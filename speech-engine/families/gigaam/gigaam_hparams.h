#pragma once
// The gigaam hyperparameters: every "stt.gigaam." and "stt.frontend." key of a model file, read
// with exact types in file order and checked before any tensor is looked at.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <string>

namespace transcribe::gigaam {

// The family's name in its log lines and load errors.
inline constexpr char kLabel[] = "gigaam";

enum HeadKind : std::int32_t { kHeadRnnt = 0, kHeadCtc = 1 };

struct GigaamHParams {
  std::int32_t head_kind = kHeadRnnt;
  std::int32_t n_layers = 0;
  std::int32_t d_model = 0;
  std::int32_t n_heads = 0;
  std::int32_t d_ff = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t subsampling_factor = 0;  // stored; the graph always subsamples by 4
  std::int32_t subs_kernel_size = 0;
  std::int32_t pos_emb_max_len = 0;
  std::int32_t feat_in = 0;
  std::string self_attention_model;
  std::string conv_norm_type;
  std::int32_t head_feat_in = 0;      // CTC only
  std::int32_t head_num_classes = 0;  // CTC only
  std::int32_t pred_hidden = 0;       // RNN-T only
  std::int32_t pred_n_layers = 0;
  std::int32_t pred_vocab = 0;
  std::int32_t joint_hidden = 0;
  std::int32_t joint_num_classes = 0;
  std::string joint_activation;  // stored; the joint always uses ReLU
  std::string frontend_type;
  std::int32_t num_mels = 0;
  std::int32_t sample_rate = 0;
  std::int32_t n_fft = 0;
  std::int32_t win_length = 0;
  std::int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 0.0f;
  float log_clamp_max = 0.0f;
};

// The graph's fixed subsampling: two stride-2 convolutions.
inline constexpr std::int32_t kSubsampling = 4;

// Reads and checks every key. TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after one message.
transcribe_status read_hparams(const gguf_context* gguf, GigaamHParams& h);

// Milliseconds of audio per encoder frame: hop x 4 / sample rate, which is 40 for the usual files;
// 40 when the sample rate is unknown.
double frame_ms(const GigaamHParams& h);

}  // namespace transcribe::gigaam
