#pragma once
// The moonshine_streaming encoder over raw 16 kHz samples: a per-frame embedder (normalisation,
// learned compression, a linear map and two causal strided convolutions) and transformer layers
// whose self-attention sees a sliding window of frames. Each layer's window is a host-filled
// mask, so the same graph serves whole utterances and stream windows.

#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::moonshine_streaming {

struct EncoderGraph {
  ggml_tensor* audio_in = nullptr;                                // "enc.audio.in" F32 [n_samples]
  std::vector<ggml_tensor*> swa_masks;                            // "enc.swa_mask.%d" F32 [T, T], one per layer
  ggml_tensor* out = nullptr;                                     // "enc.final" F32 [d, T]
  ggml_tensor* tap_cmvn = nullptr;                                // "enc.embedder.cmvn.out"
  ggml_tensor* tap_comp = nullptr;                                // "enc.embedder.comp.out"
  ggml_tensor* tap_linear = nullptr;                              // "enc.embedder.linear.out"
  ggml_tensor* tap_conv1 = nullptr;                               // "enc.embedder.conv1.out"
  ggml_tensor* tap_conv2 = nullptr;                               // "enc.embedder.conv2.out"
  std::vector<std::pair<std::int32_t, ggml_tensor*>> block_outs;  // "enc.block.%d.out", dumps only
  ggml_cgraph* graph = nullptr;
  std::int32_t n_frames = 0;
};

// Encoder frames of n_samples samples (T0 = n / frame_len, halved twice rounding up); 0 when
// there is not one whole input frame.
std::int32_t encoder_frames(const MoonshineStreamingHParams& h, std::int64_t n_samples);

// Whether block i of n is dumped: every block of up to 8, else the first, the last and the
// quarters (nearest, ties to even).
bool dump_block_selected(std::int32_t i, std::int32_t n);

// A T × T additive mask, row = query frame, column = key frame: 0 where 0 <= q - k < left or
// 1 <= k - q < right, -infinity elsewhere.
void fill_swa_mask(std::vector<float>& mask, std::int32_t T, std::int32_t left, std::int32_t right);

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& h, std::int32_t n_samples, bool flash);

// Creates the session's scheduler over its own back ends on first use. 0, or 4 after its
// message.
transcribe_status ensure_scheduler(MoonshineStreamingSession& s);

// Runs the encoder over n_samples samples (a whole number of frame_len frames); `frames` receives
// n_frames frames of d values each, frame after frame. The compute time goes to the encode stage.
transcribe_status encode_window(MoonshineStreamingSession& s, const float* pcm, std::int32_t n_samples, bool dump,
                                std::vector<float>& frames, std::int32_t& n_frames);

}  // namespace transcribe::moonshine_streaming
