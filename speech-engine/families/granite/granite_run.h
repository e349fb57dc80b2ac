#pragma once
// What the one-utterance run and the batch share: the encoder and projector of one utterance,
// the decode sizing rules and the result of decoded tokens.

#include "speech-engine/families/granite/granite_model.h"

#include <cstdint>
#include <vector>

namespace transcribe::granite {

// Encoder then projector over `frames` stacked frames: the audio embeddings (D floats per token)
// and their count. Adds the encoder's compute time to *encoder_us and the projector's to
// *projector_us (either may be null). `stage` starts the messages ("granite run",
// "granite encode_one").
transcribe_status encode_one(GraniteSession& session, const std::vector<float>& features, std::int32_t frames,
                             std::vector<float>& audio, std::int32_t& n_audio, std::int64_t* encoder_us,
                             std::int64_t* projector_us, const char* stage);

// Positions a run's cache holds: T_prompt + 256 brought up to a multiple of 256.
std::int32_t run_cache_length(std::int32_t t_prompt);

// The smallest power of two from 1024 that holds need, capped at limit.
std::int32_t batch_cache_length(std::int32_t need, std::int32_t limit);

// Fills text, words and segments of a result from decoded tokens: word timestamps when asked
// for (and found), else one segment over the whole audio.
void fill_result(const GraniteModel& model, const std::vector<std::int32_t>& tokens, std::int64_t duration_ms,
                 bool word_timestamps, std::string& text, std::vector<transcribe_word>& words,
                 std::vector<transcribe_segment>& segments, std::int32_t& timestamp_kind);

// The audio length of n samples in ms at the model's sample rate.
std::int64_t duration_ms(const GraniteModel& model, std::int32_t n_samples);

}  // namespace transcribe::granite
