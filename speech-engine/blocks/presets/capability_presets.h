#pragma once
// Capability presets that several families start their capability block from, before the
// capability keys of the model file are applied. cohere's and qwen3_asr's have the same effect;
// each is the one its group of families calls.

#include "speech-engine/core/model/model.h"

namespace transcribe {

namespace cohere {

// Called by cohere_asr and moonshine: 16 kHz input, no timestamps, no translation, and feature
// bit 0x8 added to the bits already set. Every other field stays as it is.
void set_capabilities(transcribe_model& model);

}  // namespace cohere

namespace qwen3_asr {

// Called by qwen3_asr, canary_qwen and granite_speech_nar; the same preset as cohere's.
void set_capabilities(transcribe_model& model);

}  // namespace qwen3_asr

namespace parakeet {

// Called by parakeet and gigaam: 16 kHz input, token-level timestamps, no translation, and
// feature bit 0x8 added to the bits already set. Every other field stays as it is.
void set_capabilities(transcribe_model& model);

}  // namespace parakeet

}  // namespace transcribe
