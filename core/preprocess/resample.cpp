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
std::size_t output_length(std::size_t n, double ratio) {
  const double length = std::ceil(static_cast<double>(n) / ratio);
  if (!(length > 0.0)) return 0;
  if (length >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(length);
}

}  // namespace

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
  const std::size_t n = samples.size();
  if (n == 0 || from_rate == to_rate) return {samples.begin(), samples.end()};
  if (from_rate == 0) {
    // Every output position would sit on the first sample, without end.
    support::log::warn(kPreprocessLog, "[preprocess] cannot resample audio from 0 Hz");
    return {};
  }

  const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
  const std::size_t m = output_length(n, ratio);
  std::vector<float> out;
  try {
    out.resize(m);
  } catch (const std::bad_alloc&) {
    out.clear();
  } catch (const std::length_error&) {
    out.clear();
  }
  if (out.size() != m) {
    support::log::warn(kPreprocessLog, [&] {
      return fmt::format("[preprocess] cannot resample {} samples from {} Hz to {} Hz: output too large", n, from_rate,
                         to_rate);
    });
    return {};
  }

  const std::size_t last = n - 1;
  for (std::size_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const double whole = std::floor(pos);
    const auto k = static_cast<std::size_t>(whole);
    const std::size_t i0 = std::min(k, last);
    const std::size_t i1 = std::min(k + 1, last);
    const auto frac = static_cast<float>(pos - whole);
    out[i] = samples[i0] + (samples[i1] - samples[i0]) * frac;
  }
  return out;
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return {};
  std::vector<float> copy(samples.begin(), samples.end());
  if (rate == kSpeechRate) return copy;
  if (rate > kSpeechRate) {
    const auto sample_rate = static_cast<float>(rate);
    Biquad first = low_pass_7600hz(sample_rate, kLowPassQFirst);
    Biquad second = low_pass_7600hz(sample_rate, kLowPassQSecond);
    first.process(copy);
    second.process(copy);
  }
  return resample_linear(copy, rate, kSpeechRate);
}

}  // namespace hesk::core
