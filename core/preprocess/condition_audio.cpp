/*
 * Conditions speech samples in a fixed order: high-pass, optional noise pass, then one gain for
 * the whole take. AudioConditioner takes the stream in pieces, appends the filtered result to one
 * output buffer and measures its level as it grows; finish flushes the noise pass, scales and
 * hands the buffer over. The whole-buffer functions run that same conditioner once and fall back
 * to filtering in place when memory runs out.
 */
#include "core/preprocess/condition_audio.h"

#include "core/preprocess/log_targets.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/preprocess/noise_switch.h"
#include "core/preprocess/speex_noise_suppressor.h"
#include "support/log/log.h"
#include "support/time/stopwatch.h"

namespace hesk::core {

namespace {

// Used for the log line alone; the filter's corner is fixed by the coefficients of
// high_pass_70hz_at_16k, so the two must change together.
constexpr int kHighPassCornerHz = 70;
// The samples high-passed at a time on their way into the noise pass.
constexpr std::size_t kHighPassBlock = 4096;

// Drops the fraction: 1,999 ns counts as 1 µs, so sums over many short pushes come out slightly
// low.
std::int64_t whole_micros(support::Duration elapsed) {
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

// None: the pass did not run.
void log_conditioned(std::size_t samples, const std::optional<std::string>& noise, float gain, std::int64_t micros) {
  support::log::debug(kPreprocessLog, [&] {
    return fmt::format("[preprocess] conditioned {} samples: hp@{}Hz rnnoise={} gain×{:.2f} in {}µs", samples,
                       kHighPassCornerHz, noise.value_or("off"), gain, micros);
  });
}

}  // namespace

AudioConditioner::AudioConditioner(const ConditionDeps& deps, std::size_t expected_samples)
    : deps_(deps),
      noise_wanted_(noise_pass_enabled(deps.env)),
      high_pass_(high_pass_70hz_at_16k()),
      expected_samples_(expected_samples) {}

// Members go in reverse order of declaration, so the noise pass is destroyed before the suppressor
// it was built on. Keep that order in the class.
AudioConditioner::~AudioConditioner() = default;

// Leaves noise_pass_ null when the pass is switched off or no suppressor could be made; push and
// finish take that as the sign to go without it.
void AudioConditioner::start_noise_pass() {
  if (!noise_wanted_) return;
  suppressor_ = deps_.suppressors.create();
  if (!suppressor_) {
    support::log::warn(kPreprocessLog, "[preprocess] noise suppressor unavailable; pass skipped");
    return;
  }
  noise_pass_ = std::make_unique<NoisePass>(*suppressor_);
}

// Running out of memory is recorded rather than thrown; later pushes then do nothing and finish
// gives none.
void AudioConditioner::push(std::span<const float> samples) {
  if (finished_ || out_of_memory_ || samples.empty()) return;
  support::Stopwatch watch(deps_.clock);
  try {
    // Setup waits for the first non-empty push and comes before the count is raised, so a failure
    // in it leaves pushed_ at 0.
    if (pushed_ == 0) {
      out_.reserve(expected_samples_);
      support::Stopwatch noise_watch(deps_.clock);
      start_noise_pass();
      noise_micros_ += whole_micros(noise_watch.elapsed());
    }
    pushed_ += samples.size();
    if (!noise_pass_) {
      const std::size_t from = out_.size();
      out_.insert(out_.end(), samples.begin(), samples.end());
      // Filters only what was just appended. Earlier output is already filtered, and the filter's
      // state carries on from it.
      high_pass_.process(std::span<float>(out_).subspan(from));
    } else {
      while (!samples.empty()) {
        // 10,000 samples go through as 4096, 4096 and 1808, which bounds the scratch buffer
        // however long the push is.
        const std::span<const float> block = samples.first(std::min(kHighPassBlock, samples.size()));
        samples = samples.subspan(block.size());
        filtered_.assign(block.begin(), block.end());
        high_pass_.process(filtered_);
        support::Stopwatch noise_watch(deps_.clock);
        noise_pass_->push(filtered_, out_);
        noise_micros_ += whole_micros(noise_watch.elapsed());
      }
    }
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
  } catch (const std::length_error&) {
    // A vector throws this instead of bad_alloc when asked to grow beyond its maximum size.
    out_of_memory_ = true;
  }
  // What the noise pass has given so far stays as it is: only its finish can trim the tail, and
  // only of samples it gives then.
  level_.add(std::span<const float>(out_).subspan(measured_));
  measured_ = out_.size();
  // Includes the time of the noise pass, so noise_micros_ is a part of this total and not an
  // addition to it.
  micros_ += whole_micros(watch.elapsed());
}

std::optional<std::vector<float>> AudioConditioner::finish() {
  if (finished_) return std::nullopt;
  // Set before anything can fail, so a second call gives none even after a failed first one.
  finished_ = true;
  // Must come before the empty check: after a failed setup pushed_ is still 0, and the stream
  // would pass for an empty one.
  if (out_of_memory_) return std::nullopt;
  if (pushed_ == 0) return std::vector<float>{};
  support::Stopwatch watch(deps_.clock);
  std::optional<std::string> noise;
  if (noise_pass_) {
    try {
      support::Stopwatch noise_watch(deps_.clock);
      noise_pass_->finish(out_);
      noise_micros_ += whole_micros(noise_watch.elapsed());
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    } catch (const std::length_error&) {
      return std::nullopt;
    }
    const NoisePassStats stats = noise_pass_->stats();
    noise = fmt::format("{}frames/{:.2f}vad/{}µs", stats.frames, stats.mean_speech_probability, noise_micros_);
  }
  // Picks up what the noise pass released in its finish; the gain below has to cover these samples
  // too.
  level_.add(std::span<const float>(out_).subspan(measured_));
  measured_ = out_.size();
  const float gain = level_.gain();
  scale_samples(out_, gain);
  micros_ += whole_micros(watch.elapsed());
  log_conditioned(out_.size(), noise, gain, micros_);
  // A member is not moved implicitly on return; without the move the whole take would be copied.
  return std::move(out_);
}

void condition_audio(std::span<float> samples, const ConditionDeps& deps) {
  if (samples.empty()) return;
  support::Stopwatch watch(deps.clock);
  {
    // The enclosing block frees the conditioner and its buffers before the fallback runs.
    AudioConditioner conditioner(deps, samples.size());
    conditioner.push(samples);
    if (std::optional<std::vector<float>> out = conditioner.finish()) {
      std::copy(out->begin(), out->end(), samples.begin());
      return;
    }
  }
  // Nothing of the buffer was written yet, so it can still have what needs no memory.
  support::log::warn(kPreprocessLog, "[preprocess] out of memory for the noise pass; pass skipped");
  // A fresh filter, since the failed attempt may have advanced its own over part of the samples.
  Biquad high_pass = high_pass_70hz_at_16k();
  high_pass.process(samples);
  const float gain = apply_level_gain(samples);
  // The time logged includes the failed attempt.
  log_conditioned(samples.size(), std::nullopt, gain, whole_micros(watch.elapsed()));
}

// Built once on first use, which the language makes thread-safe, and alive until the program ends,
// so the reference can be kept.
const NoiseSuppressorFactory& program_noise_suppressors() {
  static const SpeexNoiseSuppressorFactory suppressors;
  return suppressors;
}

void condition_audio(std::span<float> samples) {
  const support::Env env = support::Env::process();
  // Held in locals because ConditionDeps stores references; both must last through the call.
  const std::shared_ptr<support::Clock> clock = support::real_clock();
  condition_audio(samples, ConditionDeps{env, *clock, program_noise_suppressors()});
}

}  // namespace hesk::core
