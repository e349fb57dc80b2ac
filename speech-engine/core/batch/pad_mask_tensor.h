#pragma once
// Filling an existing F32 mask tensor (ne[0] = T frames, ne[1] = B utterances) from utterance
// lengths: additive (0 inside, negative infinity after) or binary (1 inside, 0 after).

#include "ggml.h"

#include <cstdint>
#include <span>

namespace transcribe {

// A null tensor (or T or B below 1) does nothing. A tensor that is not F32 or holds fewer than
// T x B elements is left untouched with an error message, instead of writing past its storage.
void transcribe_fill_pad_mask_additive(ggml_tensor* mask, std::span<const std::int32_t> lengths, std::int64_t T,
                                       std::int64_t B);
void transcribe_fill_pad_mask_binary(ggml_tensor* mask, std::span<const std::int32_t> lengths, std::int64_t T,
                                     std::int64_t B);

}  // namespace transcribe
