#pragma once
// The dictation WAV every take becomes (RIFF/WAVE, 16-bit PCM, mono, 16 kHz, 44-byte header),
// the speech-energy gate that keeps silent takes away from speech-to-text, and the release tail
// that keeps the microphone open a moment after the key comes up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/base/env.h"

namespace hesk::dictation {

inline constexpr std::uint32_t kDictationSampleRate = 16000;
inline constexpr std::size_t kDictationWavHeaderBytes = 44;

// One sample as the dictation WAV stores it: clamped to [-1, 1], times 32767, truncated toward
// zero; not-a-number becomes 0.
std::int16_t dictation_pcm16(float sample);

// The header and one signed 16-bit sample (dictation_pcm16) per input sample.
std::string encode_dictation_wav(std::span<const float> samples_16k);

// Below both of these a take holds no speech.
inline constexpr double kSilencePeak = 0.0035;
inline constexpr double kSilenceRms = 0.0008;

struct SpeechEnergy {
  double peak = 0;
  double rms = 0;
  std::size_t samples = 0;
  // Both below their thresholds, strictly.
  bool silent() const { return peak < kSilencePeak && rms < kSilenceRms; }
};

// Peak and RMS of the first "data" chunk of a RIFF/WAVE file. None (the gate is skipped) when
// the bytes are no RIFF/WAVE, a chunk runs past the end, or the data chunk holds no sample.
std::optional<SpeechEnergy> measure_speech_energy(std::string_view wav);

// The same file built while the take records, a block of samples at a time: finish() gives
// exactly what encode_dictation_wav of all the blocks gives, and energy() what
// measure_speech_energy gives for it.
class DictationWavWriter {
 public:
  // `expected_samples`: room to reserve, when the length is known.
  explicit DictationWavWriter(std::size_t expected_samples = 0);
  void append(std::span<const float> samples_16k);
  // The whole file; the writer is left empty.
  std::string finish();
  std::optional<SpeechEnergy> energy() const;

 private:
  std::string bytes_;  // the header's room, then the samples
  double peak_ = 0;
  double sum_squares_ = 0;
  std::size_t samples_ = 0;
};

inline constexpr std::string_view kReleaseTailVariable = "TOLVANE_DICTATION_RELEASE_TAIL_MS";
inline constexpr std::uint64_t kDefaultReleaseTailMs = 400;
// Longer would be heard as lag after the release.
inline constexpr std::uint64_t kMaxReleaseTailMs = 1000;

// The tail after a normal take's release: the variable as an unsigned decimal (one leading "+"
// allowed, white space trimmed), capped at 1000; 400 when unset or unreadable; 0 turns it off.
std::uint64_t release_tail_ms(const support::Env& env);

}  // namespace hesk::dictation
