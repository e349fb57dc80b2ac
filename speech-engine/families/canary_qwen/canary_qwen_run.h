#pragma once
// The pieces one utterance and a batch share: the prompt, the cache sizing, one encoder run and
// the record of a generated transcript.

#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/core/model/result_records.h"
#include "speech-engine/families/canary_qwen/canary_qwen_model.h"

#include <cstdint>
#include <vector>

namespace transcribe::canary_qwen {

// Tokens an utterance may generate, the prefill's first and a final end token included.
inline constexpr std::int32_t kGenerationBudget = 256;
// The smallest cache a run sizes for.
inline constexpr std::int32_t kKvFloor = 1024;

// prompt_prefix, t_audio copies of audio_locator_id, prompt_suffix.
causal_lm::AudioPrompt build_prompt(const CanaryQwenModel& m, std::int32_t t_audio);

// The smallest power of two that is at least kKvFloor and at least `need`.
std::int32_t cache_floor_cover(std::int32_t need);

// Runs the encoder and projector over `mel` (n_frames frames): out receives t_audio rows of the
// decoder width and encode_us the compute time. `report`: the single run's messages and dumps;
// without it every failure is a silent TRANSCRIBE_ERR_GGUF_LOAD.
transcribe_status encode_utterance(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                                   std::int32_t n_frames, std::vector<float>& out, std::int32_t& t_audio,
                                   std::int64_t& encode_us, bool report);

// The text of the generated tokens (a final end token dropped) as one segment over the audio.
transcribe_batch_record make_record(const CanaryQwenModel& m, std::vector<std::int32_t> tokens, std::int32_t n_samples);

}  // namespace transcribe::canary_qwen
