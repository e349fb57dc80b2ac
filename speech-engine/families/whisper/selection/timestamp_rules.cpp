// Timestamp masking of one step's logits.

#include "speech-engine/families/whisper/selection/timestamp_rules.h"

#include "speech-engine/families/whisper/selection/token_classes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::whisper {
namespace {

constexpr float kBanned = -std::numeric_limits<float>::infinity();

// Bans the ids [begin, end), cut to the row. 64-bit bounds, so begin + index never overflows.
void ban(std::span<float> logits, std::int64_t begin, std::int64_t end) {
  const std::int64_t size = static_cast<std::int64_t>(logits.size());
  begin = std::max<std::int64_t>(begin, 0);
  end = std::min(end, size);
  for (std::int64_t i = begin; i < end; ++i) logits[static_cast<std::size_t>(i)] = kBanned;
}

// log(sum(exp(x))) over the finite timestamp logits; -infinity when there is no usable mass.
double timestamp_log_mass(std::span<const float> logits, std::int64_t begin, std::int64_t end) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  begin = std::max<std::int64_t>(begin, 0);
  end = std::min(end, static_cast<std::int64_t>(logits.size()));
  if (begin >= end) return kNone;
  double top = kNone;
  for (std::int64_t i = begin; i < end; ++i) {
    const double x = logits[static_cast<std::size_t>(i)];
    if (x > top) top = x;  // a NaN never wins
  }
  if (!std::isfinite(top)) return kNone;
  double sum = 0.0;
  for (std::int64_t i = begin; i < end; ++i) {
    const double x = logits[static_cast<std::size_t>(i)];
    if (std::isfinite(x)) sum += std::exp(x - top);
  }
  if (!(sum > 0.0)) return kNone;
  return top + std::log(sum);
}

double best_logit(std::span<const float> logits, std::int64_t begin, std::int64_t end) {
  double best = -std::numeric_limits<double>::infinity();
  begin = std::max<std::int64_t>(begin, 0);
  end = std::min(end, static_cast<std::int64_t>(logits.size()));
  for (std::int64_t i = begin; i < end; ++i)
    best = std::max(best, static_cast<double>(logits[static_cast<std::size_t>(i)]));
  return best;
}

}  // namespace

void apply_timestamp_rules(std::span<float> logits, std::span<const std::int32_t> tokens, bool want_ts,
                           std::int32_t no_timestamps_id, std::int32_t timestamp_begin, std::int32_t n_vocab,
                           std::int32_t eot, std::int32_t max_initial_index) {
  if (!want_ts) return;

  // The model must not switch timestamps off in a run that asked for them.
  if (no_timestamps_id >= 0 && no_timestamps_id < n_vocab)
    ban(logits, no_timestamps_id, std::int64_t{no_timestamps_id} + 1);

  const auto timestamp = [&](std::int32_t id) { return is_timestamp_token(id, timestamp_begin, n_vocab); };
  const std::size_t count = tokens.size();
  const bool last_ts = count > 0 && timestamp(tokens[count - 1]);
  const bool penult_ts = count < 2 || timestamp(tokens[count - 2]);

  if (last_ts) {
    if (penult_ts) {
      // A pair closed the segment: text (or end-of-text) must come next.
      ban(logits, timestamp_begin, n_vocab);
    } else {
      // A lone timestamp after text must be closed by another timestamp or end the window.
      ban(logits, 0, std::min(n_vocab, eot));
    }
  }

  // Timestamps never decrease, and a segment never has zero length.
  for (std::size_t i = count; i-- > 0;) {
    if (!timestamp(tokens[i])) continue;
    const std::int64_t limit = (last_ts && !penult_ts) ? std::int64_t{tokens[i]} : std::int64_t{tokens[i]} + 1;
    ban(logits, timestamp_begin, std::min<std::int64_t>(n_vocab, limit));
    break;
  }

  if (count == 0) {
    // The window opens with a timestamp, and not too late a one.
    ban(logits, 0, timestamp_begin);
    if (max_initial_index >= 0) ban(logits, std::int64_t{timestamp_begin} + max_initial_index + 1, n_vocab);
  }

  // Both sides share the soft-max normaliser, so raw logits compare like log-probabilities.
  const double ts_mass = timestamp_log_mass(logits, timestamp_begin, n_vocab);
  const double best_text =
      timestamp_begin > 0 ? best_logit(logits, 0, timestamp_begin) : -std::numeric_limits<double>::infinity();
  if (ts_mass > best_text && timestamp_begin > 0) ban(logits, 0, timestamp_begin);
}

}  // namespace transcribe::whisper
