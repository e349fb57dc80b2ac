#include "recorder/resample.h"

#include <algorithm>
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

CaptureResampler::CaptureResampler(std::uint32_t rate)
    : rate_(rate), step_(static_cast<double>(rate) / static_cast<double>(kCaptureTargetRate)) {}

std::size_t CaptureResampler::output_length(std::size_t n) const {
  if (rate_ == kCaptureTargetRate) return n;
  if (rate_ == 0) return 0;
  return saturating_count(std::ceil(static_cast<double>(n) / step_));
}

void CaptureResampler::push(std::span<const float> samples, std::vector<float>& out) {
  if (finished_ || samples.empty() || rate_ == 0) return;
  if (rate_ == kCaptureTargetRate) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  // The input seen as the held tail followed by the new block, by absolute index.
  const std::size_t base = received_;
  const std::size_t end = received_ + samples.size();
  auto value = [&](std::size_t index) { return index < base ? held_[index - held_from_] : samples[index - base]; };

  for (;;) {
    const double pos = static_cast<double>(next_out_) * step_;
    const std::size_t k = saturating_count(pos);
    if (k >= end || k + 1 >= end) break;
    const float a = value(k);
    const float b = value(k + 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(k));
    out.push_back((b - a) * frac + a);
    ++next_out_;
  }

  // Kept: from the next output's left neighbour, and always the last sample, which the end
  // repeats.
  const std::size_t keep_from = std::min(saturating_count(static_cast<double>(next_out_) * step_), end - 1);
  std::vector<float> kept;
  kept.reserve(end - keep_from);
  for (std::size_t index = keep_from; index < end; ++index) kept.push_back(value(index));
  held_ = std::move(kept);
  held_from_ = keep_from;
  received_ = end;
}

void CaptureResampler::finish(std::vector<float>& out) {
  if (finished_) return;
  finished_ = true;
  if (received_ == 0 || rate_ == kCaptureTargetRate || rate_ == 0) return;
  const std::size_t total = output_length(received_);
  for (; next_out_ < total; ++next_out_) {
    const double pos = static_cast<double>(next_out_) * step_;
    const std::size_t k = saturating_count(pos);
    // Past the end the take has no sample; the held tail always ends at the last one.
    const float a = k < received_ ? at(k) : 0.0f;
    const float b = k + 1 < received_ ? at(k + 1) : a;
    const auto frac = static_cast<float>(pos - static_cast<double>(k));
    out.push_back((b - a) * frac + a);
  }
}

support::Result<std::vector<float>> resample_capture_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (rate == kCaptureTargetRate) return std::vector<float>(samples.begin(), samples.end());
  if (rate == 0) return std::unexpected(std::string("cannot resample audio captured at 0 Hz"));

  CaptureResampler resampler(rate);
  const std::size_t n = resampler.output_length(samples.size());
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
    return std::unexpected(
        fmt::format("cannot resample {} samples from {} Hz to 16 kHz: output too large", samples.size(), rate));
  }
  resampler.push(samples, out);
  resampler.finish(out);
  return out;
}

}  // namespace hesk::recorder
