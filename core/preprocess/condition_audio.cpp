#include "core/preprocess/condition_audio.h"

#include "core/preprocess/log_targets.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/preprocess/biquad.h"
#include "core/preprocess/level_gain.h"
#include "core/preprocess/noise_pass.h"
#include "core/preprocess/noise_switch.h"
#include "core/preprocess/speex_noise_suppressor.h"
#include "support/log/log.h"
#include "support/time/stopwatch.h"

namespace hesk::core {

namespace {

constexpr int kHighPassCornerHz = 70;

struct TimedNoisePass {
  NoisePassStats stats;
  std::int64_t micros = 0;
};

std::int64_t whole_micros(support::Duration elapsed) {
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

// None when the pass did not run. A suppressor that cannot be made, or memory that runs out for
// the 48 kHz buffers, leaves the high-passed audio as it is rather than failing the take.
std::optional<TimedNoisePass> noise_pass(std::span<float> samples, const ConditionDeps& deps) {
  support::Stopwatch watch(deps.clock);
  try {
    std::unique_ptr<NoiseSuppressor> suppressor = deps.suppressors.create();
    if (!suppressor) {
      support::log::warn(kPreprocessLog, "[preprocess] noise suppressor unavailable; pass skipped");
      return std::nullopt;
    }
    // The buffer is only written once the 48 kHz work is done, so running out of memory on
    // the way leaves it whole.
    std::optional<NoisePassStats> stats = run_noise_pass(samples, *suppressor);
    if (!stats) {
      support::log::warn(kPreprocessLog, "[preprocess] out of memory for the noise pass; pass skipped");
      return std::nullopt;
    }
    return TimedNoisePass{.stats = *stats, .micros = whole_micros(watch.elapsed())};
  } catch (const std::bad_alloc&) {
    support::log::warn(kPreprocessLog, "[preprocess] out of memory for the noise pass; pass skipped");
    return std::nullopt;
  }
}

std::string noise_summary(const std::optional<TimedNoisePass>& pass) {
  if (!pass) return "off";
  return fmt::format("{}frames/{:.2f}vad/{}µs", pass->stats.frames, pass->stats.mean_speech_probability, pass->micros);
}

}  // namespace

void condition_audio(std::span<float> samples, const ConditionDeps& deps) {
  if (samples.empty()) return;
  support::Stopwatch watch(deps.clock);

  Biquad high_pass = high_pass_70hz_at_16k();
  high_pass.process(samples);

  std::optional<TimedNoisePass> pass;
  if (noise_pass_enabled(deps.env)) pass = noise_pass(samples, deps);

  const float gain = apply_level_gain(samples);
  const std::int64_t total_micros = whole_micros(watch.elapsed());

  support::log::debug(kPreprocessLog, [&] {
    return fmt::format("[preprocess] conditioned {} samples: hp@{}Hz rnnoise={} gain×{:.2f} in {}µs", samples.size(),
                       kHighPassCornerHz, noise_summary(pass), gain, total_micros);
  });
}

void condition_audio(std::span<float> samples) {
  static const SpeexNoiseSuppressorFactory suppressors;
  const support::Env env = support::Env::process();
  const std::shared_ptr<support::Clock> clock = support::real_clock();
  condition_audio(samples, ConditionDeps{env, *clock, suppressors});
}

}  // namespace hesk::core
