#pragma once
// The cohere encoder: the conformer subsampling front, the conformer blocks over the whole
// utterance and the projection to the decoder width. The builder only describes the graph in a
// metadata-only context; the encoder passes allocate it on the session's scheduler, fill its
// inputs, compute it and copy the output to the host.

#include "speech-engine/families/cohere/cohere_model.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::cohere {

struct CohereEncoderGraph {
  ggml_tensor* mel_in = nullptr;  // "mel.in" [T_mel, 128]
  ggml_tensor* pos_in = nullptr;  // "pos_emb.in" [d_model, 2 T_enc - 1]
  ggml_tensor* out = nullptr;     // [H, T_enc]
  ggml_tensor* subsampling_in = nullptr;
  ggml_tensor* pre_encode_out = nullptr;  // [d_model, T_enc]
  ggml_tensor* pos = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* final = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

// precision: the session's K/V precision code (kv_precision_code); flash: the session's enc_flash.
CohereEncoderGraph build_encoder_graph(ggml_context* ctx, const CohereTensors& tensors, const CohereHParams& h,
                                       std::int32_t n_mel_frames, std::int32_t precision, bool flash,
                                       const char* backend_name);

// Encoder frames after the subsampling front: 0 for a non-positive count or factor; a power of
// two 2^k halves (rounding up) k times; any other factor divides.
std::int32_t encoder_frames(std::int32_t n_mel_frames, std::int32_t subsampling_factor);

// The positional table of an encoder output of (n_positions + 1) / 2 frames: row l at relative
// position centre - l - 1.
void encoder_positions(std::int32_t d_model, std::int64_t n_positions, std::vector<float>& inv_freq,
                       std::vector<float>& out);

// The encoder pass of a single run over session.mel: fills enc_out and enc_host, sets encode_us.
transcribe_status encode_session(CohereSession& session, std::int32_t n_mel_frames);

// The encoder pass of one batch utterance into `out` (T_enc rows of H values); adds its compute
// time to encode_us. TRANSCRIBE_OK; 1 for no frames; 4 or 7 on failure.
transcribe_status encode_one_to_host(CohereSession& session, const std::vector<float>& mel, std::int32_t n_mel_frames,
                                     std::vector<float>& out, std::int32_t& t_enc, std::int64_t& encode_us);

}  // namespace transcribe::cohere
