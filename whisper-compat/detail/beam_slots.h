#pragma once
// Which slot of the beam rows holds each beam's self-attention rows. When the beams take their
// next candidates, a beam continuing another's sequence takes over that beam's slot as it is; only
// when several beams continue the same sequence do the later ones need a copy of its rows, into a
// slot nobody continues.

#include <vector>

namespace whisper_compat {

// A beam whose rows are still only the prompt's, in the first decoder cache.
inline constexpr int kPromptRows = -1;
// A beam that has ended: its rows are no longer read.
inline constexpr int kNoRows = -2;

struct SlotMove {
  int target = 0;  // the beam that continues
  int source = 0;  // the beam whose sequence it continues
};

struct SlotCopy {
  int from = 0;  // a slot, or kPromptRows
  int to = 0;
};

// The slots after the moves, from `slots` (one per beam) among n_slots; a beam that is no move's
// target keeps no rows. `copies` receives the rows to copy first, each into a slot no move keeps.
std::vector<int> reorder_slots(const std::vector<int>& slots, int n_slots, const std::vector<SlotMove>& moves,
                               std::vector<SlotCopy>& copies);

}  // namespace whisper_compat
