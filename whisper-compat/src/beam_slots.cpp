// The beams' slots across a reordering.

#include "whisper-compat/detail/beam_slots.h"

#include <stdexcept>

namespace whisper_compat {

// Gives each target beam a slot holding its source's rows, with as few copies as possible. Beams
// that no move targets end with kNoRows.
std::vector<int> reorder_slots(const std::vector<int>& slots, int n_slots, const std::vector<SlotMove>& moves,
                               std::vector<SlotCopy>& copies) {
  copies.clear();
  std::vector<int> next(slots.size(), kNoRows);
  std::vector<bool> kept(static_cast<std::size_t>(n_slots), false);
  std::vector<bool> placed(moves.size(), false);
  // The first beam to continue a sequence keeps its slot.
  for (std::size_t m = 0; m < moves.size(); ++m) {
    const int slot = slots[static_cast<std::size_t>(moves[m].source)];
    // A negative entry means that the source has no slot of its own, so there is nothing to keep.
    if (slot >= 0 && !kept[static_cast<std::size_t>(slot)]) {
      kept[static_cast<std::size_t>(slot)] = true;
      next[static_cast<std::size_t>(moves[m].target)] = slot;
      placed[m] = true;
    }
  }
  int free_slot = 0;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    if (placed[m]) {
      continue;
    }
    while (free_slot < n_slots && kept[static_cast<std::size_t>(free_slot)]) {
      ++free_slot;
    }
    if (free_slot == n_slots) {
      throw std::logic_error("more beams than slots");
    }
    kept[static_cast<std::size_t>(free_slot)] = true;
    next[static_cast<std::size_t>(moves[m].target)] = free_slot;
    // Free slots are ones that no move continues, so a copy's target is never another copy's
    // source and the copies may run in any order. A negative source is passed on as it is.
    copies.push_back(SlotCopy{slots[static_cast<std::size_t>(moves[m].source)], free_slot});
  }
  return next;
}

}  // namespace whisper_compat
