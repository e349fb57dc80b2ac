#pragma once
// The greedy collapse of a CTC head: the best class of every frame, with blanks and repeats of the
// previous frame's class dropped. Shared by the families whose heads score frames independently.

#include <cstdint>
#include <span>
#include <vector>

namespace transcribe::decoding {

struct CtcEmission {
  std::int32_t id = 0;
  std::int32_t frame = 0;  // the frame whose best class it is
};

// Index of the first maximum of the n scores; 0 when n < 2.
std::int32_t first_argmax(const float* scores, std::int32_t n);

// Appends one emission per run of equal best classes that is not the blank. `scores` holds
// n_frames rows of n_classes values; a blank between two equal classes separates them. Classes in
// `silent` are never emitted but still end a run, so equal classes on both sides of one stay apart.
void ctc_greedy_collapse(const float* scores, std::int32_t n_frames, std::int32_t n_classes, std::int32_t blank,
                         std::vector<CtcEmission>& out, std::span<const std::int32_t> silent = {});

}  // namespace transcribe::decoding
