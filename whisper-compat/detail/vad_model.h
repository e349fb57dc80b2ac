#pragma once
// The voice-activity network: the Silero legacy file, its weights, and one probability per
// 512-sample chunk with the recurrent state carried from chunk to chunk.

#include "whisper-compat/include/whisper.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct whisper_vad_context {
  int n_threads = 4;
  int n_window = 512;
  ggml_context* weights = nullptr;  // host memory holding every tensor the graphs read
  ggml_tensor* basis = nullptr;
  ggml_tensor* conv_w[4] = {};
  ggml_tensor* conv_b[4] = {};
  int conv_stride[4] = {1, 2, 2, 1};
  ggml_tensor* w_ih = nullptr;
  std::vector<float> w_hh;  // 4·hidden rows of hidden weights
  std::vector<float> bias;  // b_ih + b_hh
  std::vector<float> final_w;
  float final_b = 0.0f;
  int hidden = 128;
  std::vector<float> h;
  std::vector<float> c;
  std::vector<float> probs;
};

struct whisper_vad_segments {
  std::vector<std::pair<float, float>> spans;  // ticks
};

namespace whisper_compat {

// Null (after a message) for a file that cannot be read or does not hold the expected tensors.
whisper_vad_context* load_vad(const char* path, const whisper_vad_context_params& params);

// One probability per chunk (the last one zero-padded) appended after the state is optionally
// reset. False when the compute memory cannot be had.
bool vad_probabilities(whisper_vad_context& vctx, const float* samples, int n_samples, bool reset);

// Speech spans in ticks from chunk probabilities (chunks of n_window samples).
std::vector<std::pair<float, float>> speech_spans(const std::vector<float>& probs, int n_window,
                                                  const whisper_vad_params& params);

}  // namespace whisper_compat
