/*
 * Gives a model the fixed part of its capability block. The entry points all end in one helper,
 * which overwrites sample rate, timestamp level and translation flag and adds a feature bit; they
 * differ only in the timestamp level passed.
 */
#include "speech-engine/blocks/presets/capability_presets.h"

#include <cstdint>

namespace transcribe {

namespace {

constexpr std::int32_t kSampleRate = 16000;
constexpr std::int32_t kNoTimestamps = 0;
constexpr std::int32_t kTokenTimestamps = 4;
constexpr std::uint64_t kPresetFeature = 0x8;

void apply_preset(transcribe_capabilities& caps, std::int32_t timestamps) {
  caps.sample_rate = kSampleRate;
  caps.timestamps = timestamps;
  caps.translate = false;
  // OR keeps bits already set: 0x10 becomes 0x18, and 0x28 stays 0x28.
  caps.features |= kPresetFeature;
}

void apply_asr_preset(transcribe_capabilities& caps) { apply_preset(caps, kNoTimestamps); }

}  // namespace

namespace cohere {

void set_capabilities(transcribe_model& model) { apply_asr_preset(model.capabilities); }

}  // namespace cohere

namespace qwen3_asr {

void set_capabilities(transcribe_model& model) { apply_asr_preset(model.capabilities); }

}  // namespace qwen3_asr

namespace parakeet {

void set_capabilities(transcribe_model& model) { apply_preset(model.capabilities, kTokenTimestamps); }

}  // namespace parakeet

}  // namespace transcribe
