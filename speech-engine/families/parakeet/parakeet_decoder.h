#pragma once
// Greedy decoding of parakeet encoder frames: the TDT and RNN-T transducer loops, the streaming
// RNN-T chunk, and the CTC head, with the normalised-entropy confidence of every emitted token.

#include "speech-engine/families/parakeet/parakeet_networks.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::parakeet {

class ParakeetModel;

struct EmittedToken {
  std::int32_t id = 0;
  float confidence = 0.0f;
  std::int32_t frame = 0;     // encoder frame of the emission
  std::int32_t duration = 1;  // frames it spans (TDT: the predicted advance)
};
static_assert(sizeof(EmittedToken) == 16);

struct ParakeetDecoder {
  std::int32_t kind = 0;  // a HeadKind
  PredictorWeights predictor;
  JointWeights joint;
  std::int32_t n_classes = 0;
  std::int32_t ctc_blank = 0;
  std::int32_t ctc_d_enc = 0;
  std::vector<float> ctc_weight;  // n_classes rows of d_model
  std::vector<float> ctc_bias;
  std::vector<std::int32_t> durations;
  std::int32_t max_symbols = 0;
  std::int32_t blank = 0;
};

// Builds the decoder of a model whose tensors are bound and loaded. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_GGUF_LOAD when a weight cannot be read or has the wrong size;
// TRANSCRIBE_ERR_BACKEND when the transducer weights cannot be uploaded.
transcribe_status init_decoder(const ParakeetModel& model, ParakeetDecoder& decoder);

// Offline loops over T frames of d_model host floats. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_INVALID_ARGUMENT for bad arguments; TRANSCRIBE_ERR_BACKEND when a graph cannot be
// built or computed, or when the iteration cap cut the output short. Tokens emitted before a
// failure stay in `out`.
transcribe_status decode_tdt(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                             std::int32_t d_model, std::int32_t n_threads, std::vector<EmittedToken>& out);
transcribe_status decode_rnnt(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                              std::int32_t d_model, std::int32_t n_threads, std::vector<EmittedToken>& out);
transcribe_status decode_ctc(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                             std::int32_t d_model, std::int32_t n_threads, std::vector<EmittedToken>& out);

// One chunk of a stream: continues from `state` and `last_token`, which are replaced only when
// the chunk decodes without error. Frame indexes of the tokens are offset by `frame_offset`.
// TRANSCRIBE_ERR_NOT_IMPLEMENTED for a head other than RNN-T.
transcribe_status decode_rnnt_stream(const ParakeetDecoder& decoder, const float* frames, std::int32_t n_frames,
                                     std::int32_t d_model, PredictorState& state, std::int32_t& last_token,
                                     std::int32_t frame_offset, std::int32_t n_threads, std::vector<EmittedToken>& out);

// 1 - H(p) / ln(n) of the softmax of the n logits: 1 for a certain choice, 0 for a uniform one.
float token_confidence(const float* logits, std::int32_t n, std::vector<float>& scratch);

// Index of the first maximum; 0 when n < 2.
std::int32_t argmax(const float* row, std::int32_t n);

// The loop's iteration cap for T frames.
inline std::int64_t iteration_cap(std::int32_t n_frames) { return (static_cast<std::int64_t>(n_frames) + 64) * 16; }

}  // namespace transcribe::parakeet
