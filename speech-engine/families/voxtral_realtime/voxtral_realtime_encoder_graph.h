#pragma once
// The audio encoder graphs: causal convolution stem, sliding-window causal transformer layers with
// rotary positions, final norm and the stacking projector, over one clip or a batch of clips.

#include "speech-engine/families/voxtral_realtime/voxtral_realtime_hparams.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::voxtral_realtime {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;     // "enc.mel.in", F32 [mels, T_mel]
  ggml_tensor* positions = nullptr;  // "enc.positions", I32 [T_enc]
  ggml_tensor* mask = nullptr;       // "enc.attn_mask", F16 [T_enc, T_enc]
  ggml_tensor* proj_out = nullptr;   // "proj.out", F32 [hidden, tokens]
  ggml_tensor* embed_out = nullptr;  // "enc.embedder.out"
  ggml_tensor* enc_out = nullptr;    // "enc.out"
  ggml_tensor* proj_dump = nullptr;
  std::vector<ggml_tensor*> layer_outputs;
  ggml_cgraph* graph = nullptr;
  std::int32_t n_enc = 0;
  std::int32_t n_tokens = 0;
};

struct EncoderBatchGraph {
  ggml_tensor* mel_in = nullptr;     // "enc.mel.in.batched", F32 [mels, T_mel, B]
  ggml_tensor* positions = nullptr;  // "enc.positions.batched", I32 [T_enc]
  ggml_tensor* mask = nullptr;       // "enc.attn_mask.batched", F16 [T_enc, T_enc]
  ggml_tensor* proj_out = nullptr;   // "proj.out.batched", F32 [hidden, tokens, B]
  ggml_cgraph* graph = nullptr;
  std::int32_t n_enc = 0;
  std::int32_t n_tokens = 0;
  std::int32_t n_batch = 0;
};

// x [T, channels, B] padded with left_pad zero frames, then convolved with stride, no padding.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad);

EncoderGraph encoder(ggml_context* ctx, const Weights& w, const HParams& h, std::int32_t n_mel_frames, bool flash);

EncoderBatchGraph encoder_batched(ggml_context* ctx, const Weights& w, const HParams& h, std::int32_t n_mel_frames,
                                  std::int32_t n_batch, bool flash);

// F16 [T, T]: row i open (0) at columns j with j <= i and i - j < window, -infinity elsewhere.
std::vector<ggml_fp16_t> sliding_window_mask(std::int32_t T, std::int32_t window);

// The features of a bin-major mel matrix (bins rows of `frames` values), frame-major, frames
// [first, first + count): value (frame j, bin b) at out[(j - first) x bins + b].
void frame_major(const std::vector<float>& mel, std::int32_t bins, std::int32_t frames, std::int32_t first,
                 std::int32_t count, float* out);

}  // namespace transcribe::voxtral_realtime
