#pragma once
// Cleans 16 kHz speech audio before recognition: a 70 Hz high-pass against rumble and DC
// offset, a noise-suppression pass at 48 kHz (on unless TOLVANE_AUDIO_RNNOISE turns it off),
// and one gain towards a fixed level without clipping. Logs one debug line per buffer or stream.
//
// The high-pass and the noise pass are causal, so a take can be conditioned while it records
// (AudioConditioner) and only its last moments and the gain, which needs the whole take, are
// left for the end. condition_audio is the same conditioner run over one whole buffer.
//
// Safe to use from several threads at once: each call and each conditioner owns its filters and
// suppressor state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/preprocess/biquad.h"
#include "core/preprocess/level_gain.h"
#include "core/preprocess/noise_pass.h"
#include "core/preprocess/noise_suppressor.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace hesk::core {

// What conditioning reads from outside: the switch, the clock its timings come from and where
// suppressor states come from.
struct ConditionDeps {
  const support::Env& env;
  const support::Clock& clock;
  const NoiseSuppressorFactory& suppressors;
};

// One stream of mono 16 kHz audio conditioned as it arrives. The switch is read when the
// conditioner is made; the suppressor state is made with the first sample. `deps` must outlive
// the conditioner. One thread at a time.
class AudioConditioner {
 public:
  // `expected_samples`: room to reserve for the output, when the length is known.
  explicit AudioConditioner(const ConditionDeps& deps, std::size_t expected_samples = 0);
  ~AudioConditioner();
  AudioConditioner(const AudioConditioner&) = delete;
  AudioConditioner& operator=(const AudioConditioner&) = delete;

  // Conditions what it can of `samples` now; the noise pass holds back up to about 10 ms.
  void push(std::span<const float> samples);

  // The whole conditioned stream, as many samples as were pushed, with the level gain applied;
  // logs the debug line (not for an empty stream). None when memory ran out on the way, or on a
  // second call: the stream is then best conditioned again from its samples.
  std::optional<std::vector<float>> finish();

  std::size_t pushed() const { return pushed_; }

 private:
  void start_noise_pass();

  ConditionDeps deps_;
  bool noise_wanted_;
  Biquad high_pass_;
  std::unique_ptr<NoiseSuppressor> suppressor_;
  std::unique_ptr<NoisePass> noise_pass_;
  std::size_t expected_samples_;
  std::vector<float> filtered_;
  std::vector<float> out_;
  // Measured as it comes out, so the end has only the scaling left.
  LevelMeasure level_;
  std::size_t measured_ = 0;
  std::size_t pushed_ = 0;
  std::int64_t micros_ = 0;
  std::int64_t noise_micros_ = 0;
  bool out_of_memory_ = false;
  bool finished_ = false;
};

// `samples` are mono 16 kHz, conditioned in place; they keep their length. An empty buffer is
// left as it is. Memory that runs out for the noise pass leaves the pass out rather than the
// buffer unconditioned.
void condition_audio(std::span<float> samples, const ConditionDeps& deps);

// The same with the process environment, the real clock and the speexdsp suppressor.
void condition_audio(std::span<float> samples);

// The speexdsp suppressor factory the program conditions with.
const NoiseSuppressorFactory& program_noise_suppressors();

}  // namespace hesk::core
