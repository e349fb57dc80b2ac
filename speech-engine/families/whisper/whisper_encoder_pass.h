#pragma once
// The encoder pass: one window of log-mel features through the encoder graph on the session's
// scheduler, leaving the result on the device in the session's enc_out for the cross-attention
// graph.

#include "speech-engine/families/whisper/whisper_model.h"

#include <cstdint>

namespace transcribe::whisper {

// Resets the session's metadata-only graph context when it holds at least `bytes`, else makes a
// new one of that size. False when it cannot be made.
bool ensure_compute_ctx(WhisperSession& session, std::size_t bytes);

// `mel` holds n_mel_frames frames of n_mels values each (frame-major). On success out_n_enc and
// session.n_enc_frames hold T_enc = n_mel_frames / 2. TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD
// after a message.
transcribe_status run_encoder(WhisperSession& session, const WhisperModel& model, const float* mel, std::int32_t n_mels,
                              std::int32_t n_mel_frames, bool dump, std::int32_t& out_n_enc);

}  // namespace transcribe::whisper
