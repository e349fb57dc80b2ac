#pragma once
// Turns the bytes of a WAV file into the recogniser's audio: 16 kHz mono 32-bit float samples,
// conditioned. Any RIFF/WAVE file with 16-bit integer or 32-bit float samples is accepted (the
// extensible form of either too); the dictation WAV (16-bit mono 16 kHz, 44-byte header) passes
// through without resampling.
//
// The format comes from the "fmt " chunk and the samples from the "data" chunk, wherever they
// sit in the chunk list. The data size is honoured, except a size of 0 or one running past the
// end of the buffer, which a writer leaves while it records: that data runs to the end. NaN and
// infinite samples become 0 (and are counted in the log). No read ever goes past the buffer.
//
// Stateless; any thread may call it.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "asr-core/asr_error.h"
#include "core/preprocess/condition_audio.h"

namespace asr_core {

inline constexpr std::uint32_t kWhisperSampleRate = 16000;

// Below this rate a header is refused: resampling stretches the audio by 16000 / rate, so a
// tiny or zero rate would ask for an absurd (or unbounded) buffer. No real recording is
// anywhere near it.
inline constexpr std::uint32_t kLowestWavSampleRate = 1000;

// Every step but the conditioning: parse, convert, mix down, resample. Errors are those of
// decode_wav_to_16k_mono.
std::expected<std::vector<float>, AsrError> decode_wav_samples(std::string_view wav);

// The samples above, conditioned for recognition with `deps`. Fails with EmptyAudio when no
// sample is left, and with BadWav ("not a valid WAV file", "no data chunk found", "no fmt chunk
// found" (also for one too short to hold the format), "unsupported WAV bit depth: N",
// "unsupported WAV sample format: 32-bit integer" or "16-bit float", "unsupported WAV format
// tag: N", "unsupported WAV sample rate: N").
std::expected<std::vector<float>, AsrError> decode_wav_to_16k_mono(std::string_view wav,
                                                                   const hesk::core::ConditionDeps& deps);

// The same with the process environment, the real clock and the program's noise suppressor.
std::expected<std::vector<float>, AsrError> decode_wav_to_16k_mono(std::string_view wav);

}  // namespace asr_core
