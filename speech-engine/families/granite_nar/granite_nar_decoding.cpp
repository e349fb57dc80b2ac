/*
 * Does the work on the host between the network passes: it turns frame scores into a draft token
 * list, spreads the draft over slots, and reads the final tokens from the scores of those slots.
 * The steps keep no state between calls, and the draft, slot and final lists are overwritten on
 * entry. mel_stack only forwards to the shared granite code with this family's name.
 */
#include "speech-engine/families/granite_nar/granite_nar_decoding.h"

#include "speech-engine/blocks/decoding/ctc_greedy.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/granite/granite_frames.h"

#include <algorithm>

namespace transcribe::granite_nar {
namespace {

constexpr double kSilentWindow = 0.000000001;

}  // namespace

transcribe_status mel_stack(const MelFrontend& frontend, const float* pcm, std::int32_t n_samples,
                            std::int32_t n_threads, std::vector<float>& features, std::int32_t& n_frames) {
  return granite::stack_frame_pairs(frontend, pcm, n_samples, n_threads, features, n_frames, "granite_nar");
}

bool bpe_ctc_greedy(const std::vector<float>& importance, const float* logits, std::int32_t V, std::int32_t T,
                    std::int32_t window, std::int32_t blank, std::vector<std::int32_t>& ids) {
  ids.clear();
  if (T <= 0 || window <= 0 || V <= 0) return true;
  if (importance.size() < static_cast<std::size_t>(T)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
                   importance.size(), T);
    return false;
  }
  const auto classes = static_cast<std::size_t>(V);
  std::vector<float> pooled(classes);
  std::int32_t prev = -1;
  for (std::int64_t start = 0; start < T; start += window) {
    const std::int64_t end = std::min<std::int64_t>(T, start + window);
    float sum = 0.0f;
    for (std::int64_t t = start; t < end; ++t) sum += importance[static_cast<std::size_t>(t)];
    std::int32_t g = blank;
    // A silent window skips the division by a sum near zero and keeps the blank class.
    if (sum > kSilentWindow) {
      std::fill(pooled.begin(), pooled.end(), 0.0f);
      for (std::int64_t t = start; t < end; ++t) {
        const float weight = importance[static_cast<std::size_t>(t)] / sum;
        const float* row = logits + static_cast<std::size_t>(t) * classes;
        for (std::size_t k = 0; k < classes; ++k) pooled[k] += weight * row[k];
      }
      if (V >= 2) g = decoding::first_argmax(pooled.data(), V);
      // With blank 0, windows choosing 5, 5, 0, 5 give tokens 4, 4: prev holds the raw class,
      // blanks included, so a blank lets the same token appear again.
      if (g != blank && g != prev) ids.push_back(blank == 0 ? g - 1 : g);
    }
    prev = g;
  }
  return true;
}

void text_slots(const std::vector<std::int32_t>& hypothesis, std::int32_t eos_id, std::vector<std::int32_t>& slots) {
  const std::size_t n = hypothesis.size();
  // Two tokens a, b give max(5, 8) = 8 slots: eos, a, eos, b and four more eos, which leaves room
  // for insertions.
  slots.assign(std::max<std::size_t>(2 * n + 1, 8), eos_id);
  for (std::size_t i = 0; i < n; ++i) slots[2 * i + 1] = hypothesis[i];
}

void collapse_argmax(const float* logits, std::int32_t V, std::int32_t M, std::int32_t eos_id,
                     std::vector<std::int32_t>& ids) {
  ids.clear();
  std::int32_t prev = -1;
  for (std::int32_t m = 0; m < M; ++m) {
    const std::int32_t g =
        decoding::first_argmax(logits + static_cast<std::size_t>(m) * static_cast<std::size_t>(V), V);
    if (g != eos_id && g != prev) ids.push_back(g);
    prev = g;
  }
}

}  // namespace transcribe::granite_nar
