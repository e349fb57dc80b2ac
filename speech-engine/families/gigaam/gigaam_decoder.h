#pragma once
// The two greedy decoders over host copies of the head weights, one encoder frame at a time: the
// RNN-T search (one LSTM layer and a ReLU joint) and the CTC head.

#include "speech-engine/families/gigaam/gigaam_hparams.h"

#include <cstdint>
#include <vector>

namespace transcribe::gigaam {

struct GigaamHostLstm {
  std::vector<float> wx;  // 4H rows of H
  std::vector<float> wh;  // 4H rows of H
  std::vector<float> bias;
};

// Host float copies of the decoder weights, each matrix row-major (GGUF [cols, rows]).
struct GigaamHostDecoder {
  std::vector<float> embed;  // vocab rows of H
  std::vector<GigaamHostLstm> lstm;
  std::vector<float> joint_enc_weight;  // J rows of d_model
  std::vector<float> joint_enc_bias;
  std::vector<float> joint_pred_weight;  // J rows of H
  std::vector<float> joint_pred_bias;
  std::vector<float> joint_out_weight;  // V rows of J
  std::vector<float> joint_out_bias;
  std::vector<float> ctc_weight;  // C rows of d_model
  std::vector<float> ctc_bias;
};

// The most symbols the RNN-T search emits on one encoder frame.
inline constexpr std::int32_t kMaxSymbolsPerFrame = 10;

// out[r] = bias[r] (0 without one) + row r . input, the matrix row-major rows x cols.
void matvec(const float* matrix, const float* bias, const float* input, std::int32_t rows, std::int32_t cols,
            float* out);

// One LSTM step from (h, c): gates input, forget, cell candidate, output; one summed bias.
void lstm_step(const GigaamHostLstm& layer, std::int32_t hidden, const float* x, const float* h, const float* c,
               float* h_out, float* c_out);

// Best class of the joint over the frame's encoder projection and the prediction.
std::int32_t joint(const GigaamHostDecoder& d, const GigaamHParams& hp, const float* projected, const float* prediction,
                   std::vector<float>& hidden, std::vector<float>& logits);

// Greedy transducer search over T frames of D floats. Emitted ids and their frames are appended
// after clearing. Always TRANSCRIBE_OK for weights of the model's own shapes.
transcribe_status decode_rnnt(const GigaamHostDecoder& d, const GigaamHParams& hp, const float* frames,
                              std::int32_t n_frames, std::int32_t max_symbols, std::vector<std::int32_t>& ids,
                              std::vector<std::int32_t>& frame_of);

// Greedy CTC. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for absent frames, empty sizes or
// host weights of the wrong size (with a message).
transcribe_status decode_ctc(const GigaamHostDecoder& d, const GigaamHParams& hp, const float* frames,
                             std::int32_t n_frames, std::vector<std::int32_t>& ids,
                             std::vector<std::int32_t>& frame_of);

}  // namespace transcribe::gigaam
