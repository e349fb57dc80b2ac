// Greedy choice, temperature sampling and token log-probabilities.

#include "speech-engine/families/whisper/selection/token_choice.h"

#include "speech-engine/families/whisper/selection/detail/cumulative_pick.h"

#include <cmath>
#include <limits>

namespace transcribe::whisper {
namespace {

// Turns one row of logits into a token or a log-probability. Each soft-max is taken relative to
// the largest finite value, so exponents stay at or below zero and the sums cannot overflow.
// Sampling keeps unnormalised weights and scales a uniform number by their sum, then leaves the
// walk to the cumulative pick.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

double largest_finite(std::span<const float> logits) {
  double best = kMinusInfinity;
  for (const float x : logits) {
    // Without a finite entry the result stays at minus infinity, which callers detect with a
    // finiteness test.
    if (std::isfinite(x) && x > best) best = x;
  }
  return best;
}

std::int32_t first_largest(std::span<const float> logits) {
  std::int32_t token = 0;
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // The strict comparison keeps the lowest index on a tie and is false for NaN. A fully banned
    // row leaves token 0.
    if (logits[i] > best) {
      best = logits[i];
      token = static_cast<std::int32_t>(i);
    }
  }
  return token;
}

// A uniform number in [0, 1) with 53 random bits: the high 32 from the second draw, the low 21
// from the top of the first.
double uniform_53(SamplingRng& rng) {
  const std::uint64_t first = rng();
  const std::uint64_t second = rng();
  // The integer is at most 2^53 - 1, which a double holds exactly, so the result stays below 1.
  return static_cast<double>((second << 21) + (first >> 11)) * 0x1.0p-53;
}

}  // namespace

std::int32_t argmax_logprob(std::span<const float> logits, float* logprob) {
  const std::int32_t token = first_largest(logits);
  if (logprob == nullptr) return token;

  *logprob = -std::numeric_limits<float>::infinity();
  const double top = largest_finite(logits);
  if (logits.empty() || !std::isfinite(top)) return token;
  double sum = 0.0;
  for (const float x : logits) {
    if (std::isfinite(x)) sum += std::exp(x - top);
  }
  // For the logits 0 and ln 3 the sum is 1/3 + 1 = 4/3, and ln 3 - (ln 4/3 + ln 3) gives ln 0.75.
  if (sum > 0.0) *logprob = static_cast<float>(logits[static_cast<std::size_t>(token)] - (std::log(sum) + top));
  return token;
}

std::int32_t sample_token(std::span<const float> logits, float temperature, SamplingRng& rng,
                          std::vector<double>* scratch) {
  // Written as a negation so that a NaN temperature is greedy too.
  if (!(temperature > 0.0f)) return first_largest(logits);
  const double top = largest_finite(logits);
  if (!std::isfinite(top)) return 0;

  std::vector<double> local;
  std::vector<double>& weights = scratch != nullptr ? *scratch : local;
  if (weights.size() < logits.size()) weights.resize(logits.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float x = logits[i];
    // Banned ids are written as zero and not skipped, which overwrites values left from an earlier
    // step.
    weights[i] = std::isfinite(x) ? std::exp((x - top) / temperature) : 0.0;
    sum += weights[i];
  }
  if (!(sum > 0.0)) return first_largest(logits);

  const double target = uniform_53(rng) * sum;
  // The view ends at the row length, since a reused scratch may be longer.
  return detail::pick_cumulative(std::span<const double>(weights.data(), logits.size()), target);
}

float token_logprob(std::span<const float> logits, std::int32_t token, float scale) {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  if (token < 0 || static_cast<std::size_t>(token) >= logits.size()) return kNone;
  // Multiplied, not divided: the decoder passes the sampling temperature as the scale.
  const double factor = scale <= 0.0f ? 1.0 : static_cast<double>(scale);

  double top = kMinusInfinity;
  for (const float x : logits) {
    const double y = factor * x;
    // A NaN scale makes each product NaN, so no maximum is found and the result is minus infinity.
    if (std::isfinite(y) && y > top) top = y;
  }
  if (!std::isfinite(top)) return kNone;
  double sum = 0.0;
  for (const float x : logits) {
    const double y = factor * x;
    if (std::isfinite(y)) sum += std::exp(y - top);
  }
  if (!(sum > 0.0)) return kNone;
  return static_cast<float>(factor * logits[static_cast<std::size_t>(token)] - (std::log(sum) + top));
}

}  // namespace transcribe::whisper
