#pragma once
// The canary encoder: the conformer subsampling front, the conformer blocks over the whole
// utterance and, when the file has one, the projection to the decoder width. The builder only
// describes the graph in a metadata-only context; the encoder passes allocate it on the session's
// scheduler, fill its inputs, compute it and copy the output to the host.

#include "speech-engine/families/canary/canary_model.h"

#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::canary {

struct CanaryEncoderGraph {
  ggml_tensor* mel_in = nullptr;  // "mel.in" [T_mel, 128]
  ggml_tensor* pos_in = nullptr;  // "pos_emb.in" [E, 2 T_enc - 1]
  ggml_tensor* out = nullptr;     // "enc.final" [D or E, T_enc]
  ggml_tensor* tap_mel = nullptr;
  ggml_tensor* tap_pre_encode = nullptr;  // [E, T_enc]
  ggml_tensor* tap_pos = nullptr;
  ggml_tensor* tap_block0 = nullptr;
  ggml_tensor* tap_block_mid = nullptr;
  ggml_tensor* tap_block_last = nullptr;
  ggml_tensor* tap_native = nullptr;  // "enc.native", before the projection
  ggml_tensor* tap_final = nullptr;
  ggml_cgraph* graph = nullptr;
};

// precision: the session's K/V precision code (kv_precision_code); flash: the session's enc_flash.
CanaryEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryTensors& tensors, const CanaryHParams& h,
                                       std::int32_t n_mel_frames, std::int32_t precision, bool flash,
                                       const char* backend_name);

// Encoder frames after the subsampling front: 0 for a non-positive count or factor; a power of
// two 2^k halves (rounding up) k times; any other factor divides.
std::int32_t encoder_frames(std::int32_t n_mel_frames, std::int32_t subsampling_factor);

// The positional table of a "pos_emb.in" with n_positions rows: row r at relative position
// (n_positions + 1) / 2 - 1 - r.
void encoder_positions(std::int32_t d_model, std::int64_t n_positions, std::vector<float>& inv_freq,
                       std::vector<float>& out);

// The encoder pass of a single run over session.mel: fills enc_out and enc_host, sets encode_us.
transcribe_status encode_session(CanarySession& session, std::int32_t n_mel_frames);

// The encoder pass of one batch utterance into `out` (T_enc rows of the output width); adds its
// compute time to encode_us. TRANSCRIBE_OK; 1 for no frames; 4 or 7 on failure.
transcribe_status encode_one_to_host(CanarySession& session, const std::vector<float>& mel, std::int32_t n_mel_frames,
                                     std::vector<float>& out, std::int32_t& t_enc, std::int64_t& encode_us);

}  // namespace transcribe::canary
