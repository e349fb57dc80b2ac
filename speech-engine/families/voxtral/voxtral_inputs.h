#pragma once
// Host-side inputs of the graphs: a window's mel frames in the encoder's frame-major order, the
// prefill's tokens, audio rows, positions and causal mask, and the limits every run keeps.

#include "speech-engine/families/voxtral/voxtral_decoder_graph.h"

#include <cstdint>
#include <vector>

namespace transcribe::voxtral {

// Tokens every run leaves free for generation, and the least it may generate.
inline constexpr std::int32_t kGenerationReserve = 448;
// The smallest cache a run sizes for.
inline constexpr std::int32_t kKvFloor = 1024;

// Window `window` of a bin-major mel matrix (bins rows of `frames` values), frame-major: value
// (frame j, bin b) at out[j x bins + b], for j in 0 .. window_frames - 1.
void pack_window(const std::vector<float>& mel, std::int32_t bins, std::int32_t frames, std::int32_t window,
                 std::int32_t window_frames, float* out);

// Prompt tokens, audio rows, positions 0 .. T - 1 and the causal mask of a prefill.
void set_prefill_inputs(const VoxtralDecoderGraph& g, const std::vector<std::int32_t>& prompt,
                        const std::vector<float>& audio);

}  // namespace transcribe::voxtral
