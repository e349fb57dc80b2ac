/*
 * Moves the edges of timed tokens to where the sound around them starts and stops, judged by a
 * smoothed amplitude of the input. energy_envelope makes one value for each sample, and
 * snap_token_edges reads those values after turning ticks into sample positions. Tokens are
 * handled from left to right and each stays between its neighbours, so the new end of one token
 * sets the room for the next. With an empty envelope all times stay as they are.
 */
#include "whisper-compat/detail/token_energy.h"

#include "whisper-compat/detail/time_units.h"

#include <algorithm>
#include <cmath>

namespace whisper_compat {
namespace {

constexpr int kEnvelopeHalfWidth = 32;
constexpr std::int64_t kLocalMargin = 2000;

// Rounds to the nearest tick instead of down, so converting back adds no steady shift to earlier
// times.
std::int64_t to_tick(std::int64_t sample) { return (sample + kSamplesPerTick / 2) / kSamplesPerTick; }

}  // namespace

std::vector<float> energy_envelope(const float* samples, int n_samples) {
  const auto n = static_cast<std::int64_t>(std::max(n_samples, 0));
  std::vector<float> energy(static_cast<std::size_t>(n));
  // A running sum over the window, which is cut short at both ends of the input.
  double sum = 0.0;
  std::int64_t lo = 0;
  std::int64_t hi = 0;  // the window is [lo, hi)
  for (std::int64_t i = 0; i < n; ++i) {
    // At i = 0 the window is [0, 33) and averages 33 samples; at i = 100 it is [68, 133) with 65.
    // Each sample enters and leaves the sum once, so the cost does not depend on the width.
    const std::int64_t want_hi = std::min(n, i + kEnvelopeHalfWidth + 1);
    const std::int64_t want_lo = std::max<std::int64_t>(0, i - kEnvelopeHalfWidth);
    for (; hi < want_hi; ++hi) {
      sum += std::fabs(static_cast<double>(samples[hi]));
    }
    for (; lo < want_lo; ++lo) {
      sum -= std::fabs(static_cast<double>(samples[lo]));
    }
    // Repeated adding and subtracting can leave the sum slightly below zero, which the max
    // removes. The window always holds sample i, so the divisor is at least 1.
    energy[static_cast<std::size_t>(i)] = static_cast<float>(std::max(0.0, sum) / static_cast<double>(hi - lo));
  }
  return energy;
}

void snap_token_edges(const std::vector<float>& energy, whisper_token eot, std::int64_t segment_t0,
                      std::int64_t segment_t1, std::vector<whisper_token_data>& tokens) {
  const auto n = static_cast<std::int64_t>(energy.size());
  if (n == 0) {
    return;
  }
  // Ticks beyond the audio land on the last sample, which keeps every lookup in range.
  auto sample_of = [&](std::int64_t tick) { return std::clamp<std::int64_t>(tick * kSamplesPerTick, 0, n - 1); };
  auto loud = [&](std::int64_t s, double threshold) { return energy[static_cast<std::size_t>(s)] > threshold; };
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    whisper_token_data& token = tokens[j];
    if (token.id >= eot || token.t1 <= token.t0) {
      continue;
    }
    std::int64_t s0 = sample_of(token.t0);
    std::int64_t s1 = sample_of(token.t1);
    if (s1 <= s0) {
      continue;
    }
    const std::int64_t from = std::max<std::int64_t>(0, s0 - kLocalMargin);
    const std::int64_t to = std::min(n, s1 + kLocalMargin);
    double sum = 0.0;
    for (std::int64_t s = from; s < to; ++s) {
      sum += energy[static_cast<std::size_t>(s)];
    }
    // Loud means above half the mean level of the token and up to 2000 samples on each side, so
    // the test adapts to quiet and noisy passages.
    const double threshold = 0.5 * sum / static_cast<double>(to - from);
    // Each edge is judged by the token's own audio: the envelope one half-width inside it, whose
    // window does not reach the neighbours.
    const std::int64_t probe0 = std::min(s0 + kEnvelopeHalfWidth, s1);
    // With s0 = 1600 and s1 = 3200 the probes are 1632 and 3167. In a token too short for that,
    // the min and max make both probes meet instead of crossing.
    const std::int64_t probe1 = std::max(s1 - kEnvelopeHalfWidth - 1, probe0);
    bool any_loud = false;
    for (std::int64_t s = probe0; s <= probe1 && !any_loud; ++s) {
      any_loud = loud(s, threshold);
    }
    // A token with no loud sample keeps its times. For the others, this guarantees that the inward
    // searches below have a loud sample to stop at.
    if (!any_loud) {
      continue;
    }
    const std::int64_t lower_tick = j > 0 ? std::max(tokens[j - 1].t1, segment_t0) : segment_t0;
    const std::int64_t upper_tick = j + 1 < tokens.size() ? std::min(tokens[j + 1].t0, segment_t1) : segment_t1;
    if (lower_tick > token.t0 || upper_tick < token.t1) {
      continue;  // times that do not nest in their neighbours are left as they are
    }
    const std::int64_t lower = sample_of(lower_tick);
    const std::int64_t upper = sample_of(upper_tick);
    // Sound at the probe means it may run over the edge, so the start moves out until it is quiet
    // or the neighbour is reached. A quiet probe means the token starts late, so the start moves
    // in to the first loud sample.
    if (loud(probe0, threshold)) {
      while (s0 > lower && loud(s0 - 1, threshold)) {
        --s0;
      }
    } else {
      s0 = probe0;
      while (s0 < probe1 && !loud(s0, threshold)) {
        ++s0;
      }
    }
    if (loud(probe1, threshold)) {
      while (s1 < upper && loud(s1, threshold)) {
        ++s1;
      }
    } else {
      s1 = probe1;
      while (s1 > s0 && !loud(s1, threshold)) {
        --s1;
      }
    }
    token.t0 = std::clamp(to_tick(s0), lower_tick, upper_tick);
    // The new start is the lower limit here, so rounding cannot put the end before it.
    token.t1 = std::clamp(to_tick(s1), token.t0, upper_tick);
  }
}

}  // namespace whisper_compat
