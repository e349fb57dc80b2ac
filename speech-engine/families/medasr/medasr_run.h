#pragma once
// The steps of the medasr runs that the single and the batched run share, open for the tests that
// drive the encoder graph themselves.

#include "speech-engine/families/medasr/medasr_encoder_graph.h"
#include "speech-engine/families/medasr/medasr_model.h"

#include <cstdint>
#include <vector>

namespace transcribe::medasr {

// A fresh 4 MiB graph context, the graph for T frames of B utterances, the session's scheduler
// (made on first use) and the allocation. `op` begins the out-of-memory messages. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_OUT_OF_MEMORY after a message; TRANSCRIBE_ERR_GGUF_LOAD when the graph is missing
// a piece (the builder has logged why).
transcribe_status build_and_allocate(MedAsrSession& session, std::int32_t n_frames, std::int32_t batch, bool padded,
                                     const char* op, MedAsrEncoderGraph& graph);

// Uploads the packed features (B blocks of T x num_mels floats), the positions and every block's
// folded batch norm into an allocated graph, and the pad masks (when the graph has them) from
// each utterance's encoder frame count.
void fill_encoder_inputs(const MedAsrEncoderGraph& graph, const MedAsrModel& model, const std::vector<float>& mel,
                         const std::vector<std::int32_t>& encoder_lengths);

// Greedy CTC over one utterance's raw logits (n_frames rows of vocab floats), writing the text,
// the tokens and the decode time into the session.
transcribe_status decode_and_emit(MedAsrSession& session, const MedAsrModel& model, const float* logits,
                                  std::int32_t n_frames, std::int32_t vocab);

// Milliseconds per encoder frame for token times: the file's value, or 40 when the file has no
// usable hop or rate.
std::int64_t token_frame_ms(const MedAsrHParams& h);

}  // namespace transcribe::medasr
