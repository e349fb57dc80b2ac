#pragma once
// The audio side: the conformer encoder (8x subsampling front, relative-position blocks) and the
// linear projector into the decoder width, plus the host table of relative positions.

#include "speech-engine/families/canary_qwen/canary_qwen_hparams.h"
#include "speech-engine/families/canary_qwen/canary_qwen_tensors.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::canary_qwen {

struct CanaryQwenEncoderGraph {
  ggml_tensor* mel_in = nullptr;  // "mel.in" F32 [n_mel_frames, 128]
  ggml_tensor* pos_in = nullptr;  // "pos_emb.in" F32 [d_model, 2T - 1]; null without encoder layers
  ggml_tensor* output = nullptr;  // "perception.proj.out" F32 [output_dim, T]
  ggml_tensor* mel_in_again = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* pos_in_again = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* final = nullptr;  // "enc.final" [T, d_model]
  ggml_tensor* proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

// kv_cast: the flash path's key/value type selector (conformer::kFlashKvTypeAuto from the
// recognition slots). A refused argument logs one line and gives a record without a graph.
CanaryQwenEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                           std::int32_t n_mel_frames, std::int32_t kv_cast, bool flash,
                                           const char* backend_name);

// The table for "pos_emb.in": 2T - 1 rows of `width` values, row r for position T - 1 - r, sine
// and cosine interleaved.
void rel_pos_table(std::vector<float>& out, std::vector<float>& freq, std::int32_t width, std::int32_t T);

}  // namespace transcribe::canary_qwen
