#pragma once
// One decoder pass for several beams of a window at once: each projection, feed-forward and the
// output head read their weights once for all beams, the beams' queries attend together to the
// cross rows of the first decoder cache (shared by all), and each beam attends to its own slot of
// the beam rows. Per beam, every number is the one a pass of that beam alone would give: the
// products of fewer than eight activation rows are dot products of each row on its own, and a
// query's attention does not depend on the other queries of its pass.

#include "whisper-compat/detail/beam_slots.h"
#include "whisper-compat/detail/context.h"

#include <cstdint>
#include <vector>

namespace whisper_compat {

struct BeamStep {
  whisper_token token = 0;  // fed at position n_past
  int slot = 0;
  std::int32_t n_past = 0;
  std::vector<float>* logits = nullptr;  // receives the raw row for the next step
};

// Makes the beam rows ready for n_slots beams of the current model. False after a message.
bool use_beam_rows(whisper_context& ctx, whisper_state& state, int n_slots);

// Runs the steps after the copies into their slots (rows [0, n_past) of every block; copies into a
// slot no step uses are left out). Throws CallError{-9} after a message.
void decode_beams(whisper_context& ctx, whisper_state& state, const std::vector<SlotCopy>& copies,
                  const std::vector<BeamStep>& steps);

}  // namespace whisper_compat
