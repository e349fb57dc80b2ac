/*
 * Collapses one utterance's logits into two parallel lists, a token id and its encoder frame at
 * each index.
 */
#include "speech-engine/families/medasr/medasr_ctc.h"

#include "speech-engine/blocks/decoding/ctc_greedy.h"

namespace transcribe::medasr {

void ctc_greedy_decode(const float* logits, std::int32_t vocab, std::int32_t n_frames, std::int32_t blank_id,
                       std::vector<std::int32_t>& ids, std::vector<std::int32_t>& frames) {
  ids.clear();
  frames.clear();
  // The lists are already empty here, so refused input never leaves an earlier result behind.
  if (logits == nullptr || vocab < 1 || n_frames < 1) {
    return;
  }
  std::vector<decoding::CtcEmission> emissions;
  decoding::ctc_greedy_collapse(logits, n_frames, vocab, blank_id, emissions, kSilentIds);
  for (const decoding::CtcEmission& e : emissions) {
    ids.push_back(e.id);
    frames.push_back(e.frame);
  }
}

}  // namespace transcribe::medasr
