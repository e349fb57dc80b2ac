#include "core/preprocess/resample.h"

#include "core/preprocess/log_targets.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/preprocess/biquad.h"
#include "support/log/log.h"

namespace hesk::core {

namespace {

// The two sections of the anti-aliasing low-pass. These are the stored 32-bit values, a little
// off the exact fourth-order Butterworth pair (0.5411961, 1.3065630), so that results match
// across builds of this chain.
constexpr float kLowPassQFirst = 0.5412f;
constexpr float kLowPassQSecond = 1.30656f;

// ceil(n / ratio) as a count; NaN and negatives give 0 and anything too large saturates, so the
// allocation below fails cleanly instead of the conversion being undefined.
std::size_t ratio_length(std::size_t n, double ratio) {
  const double length = std::ceil(static_cast<double>(n) / ratio);
  if (!(length > 0.0)) return 0;
  if (length >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(length);
}

}  // namespace

LinearResampler::LinearResampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : from_rate_(from_rate), to_rate_(to_rate), ratio_(static_cast<double>(from_rate) / static_cast<double>(to_rate)) {}

std::size_t LinearResampler::output_length(std::size_t n) const {
  if (from_rate_ == to_rate_) return n;
  if (from_rate_ == 0 || to_rate_ == 0) return 0;
  return ratio_length(n, ratio_);
}

void LinearResampler::push(std::span<const float> samples, std::vector<float>& out) {
  if (finished_ || samples.empty() || from_rate_ == 0 || to_rate_ == 0) return;
  if (from_rate_ == to_rate_) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  // The input seen as the held tail followed by the new samples, by absolute index.
  const std::size_t base = received_;
  const std::size_t end = received_ + samples.size();
  auto value = [&](std::size_t index) { return index < base ? held_[index - held_from_] : samples[index - base]; };
  auto left_of = [&](std::size_t i) {
    const double pos = static_cast<double>(i) * ratio_;
    return static_cast<std::size_t>(std::floor(pos));
  };

  for (;;) {
    const double pos = static_cast<double>(next_out_) * ratio_;
    const double whole = std::floor(pos);
    const auto k = static_cast<std::size_t>(whole);
    if (k + 1 >= end) break;
    const float a = value(k);
    const float b = value(k + 1);
    out.push_back(a + (b - a) * static_cast<float>(pos - whole));
    ++next_out_;
  }

  // Kept: from the next output's left neighbour, and always the last sample, which finish()
  // repeats past the end.
  const std::size_t keep_from = std::min(left_of(next_out_), end - 1);
  std::vector<float> kept;
  kept.reserve(end - keep_from);
  for (std::size_t index = keep_from; index < end; ++index) kept.push_back(value(index));
  held_ = std::move(kept);
  held_from_ = keep_from;
  received_ = end;
}

void LinearResampler::finish(std::vector<float>& out) {
  if (finished_) return;
  finished_ = true;
  if (received_ == 0 || from_rate_ == to_rate_ || from_rate_ == 0 || to_rate_ == 0) return;
  const std::size_t total = output_length(received_);
  const std::size_t last = received_ - 1;
  for (; next_out_ < total; ++next_out_) {
    const double pos = static_cast<double>(next_out_) * ratio_;
    const double whole = std::floor(pos);
    const auto k = static_cast<std::size_t>(whole);
    const float a = at(std::min(k, last));
    const float b = at(std::min(k + 1, last));
    out.push_back(a + (b - a) * static_cast<float>(pos - whole));
  }
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
  const std::size_t n = samples.size();
  if (n == 0 || from_rate == to_rate) return {samples.begin(), samples.end()};
  if (from_rate == 0) {
    // Every output position would sit on the first sample, without end.
    support::log::warn(kPreprocessLog, "[preprocess] cannot resample audio from 0 Hz");
    return {};
  }

  LinearResampler resampler(from_rate, to_rate);
  const std::size_t m = resampler.output_length(n);
  std::vector<float> out;
  try {
    out.reserve(m);
  } catch (const std::bad_alloc&) {
    out.clear();
  } catch (const std::length_error&) {
    out.clear();
  }
  if (out.capacity() < m) {
    support::log::warn(kPreprocessLog, [&] {
      return fmt::format("[preprocess] cannot resample {} samples from {} Hz to {} Hz: output too large", n, from_rate,
                         to_rate);
    });
    return {};
  }
  resampler.push(samples, out);
  resampler.finish(out);
  return out;
}

AntiAliasLowPass::AntiAliasLowPass(std::uint32_t rate)
    : first_(low_pass_7600hz(static_cast<float>(rate), kLowPassQFirst)),
      second_(low_pass_7600hz(static_cast<float>(rate), kLowPassQSecond)) {}

void AntiAliasLowPass::process(std::span<float> samples) {
  first_.process(samples);
  second_.process(samples);
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return {};
  std::vector<float> copy(samples.begin(), samples.end());
  if (rate == kSpeechRate) return copy;
  if (rate > kSpeechRate) AntiAliasLowPass(rate).process(copy);
  return resample_linear(copy, rate, kSpeechRate);
}

}  // namespace hesk::core
