#include "recorder/resample.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace hesk::recorder {
namespace {

// A non-negative double as a count, saturating; NaN and negatives give 0.
std::size_t saturating_count(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

support::Result<std::vector<float>> resample_capture_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (rate == kCaptureTargetRate) return std::vector<float>(samples.begin(), samples.end());
  if (rate == 0) return std::unexpected(std::string("cannot resample audio captured at 0 Hz"));

  const std::size_t len = samples.size();
  const double step = static_cast<double>(rate) / static_cast<double>(kCaptureTargetRate);
  const std::size_t n = saturating_count(std::ceil(static_cast<double>(len) / step));

  // Reserved rather than sized: every sample is written once, so zero-filling first would only
  // touch the whole output an extra time.
  std::vector<float> out;
  try {
    out.reserve(n);
  } catch (const std::bad_alloc&) {
    out = {};
  } catch (const std::length_error&) {
    out = {};
  }
  if (out.capacity() < n) {
    return std::unexpected(fmt::format("cannot resample {} samples from {} Hz to 16 kHz: output too large", len, rate));
  }

  for (std::size_t i = 0; i < n; ++i) {
    const double pos = static_cast<double>(i) * step;
    const std::size_t k = saturating_count(pos);
    const float a = k < len ? samples[k] : 0.0f;
    const float b = k + 1 < len ? samples[k + 1] : a;
    const auto frac = static_cast<float>(pos - static_cast<double>(k));
    out.push_back((b - a) * frac + a);
  }
  return out;
}

}  // namespace hesk::recorder
