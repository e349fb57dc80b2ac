#pragma once
// The fixed decoder prompt of ten literal tokens and its ids in a model's vocabulary.

#include "speech-engine/core/tokenizer/tokenizer.h"

#include <array>
#include <cstdint>
#include <string>

namespace transcribe::cohere {

// The ten token texts for a language (null or absent: "en"). Punctuation stays on, inverse text
// normalisation, timestamps and diarisation off, whatever a caller asks.
std::array<std::string, 10> prompt_texts(const char* language);

// The ids of the texts; false with `missing` set to the first text the vocabulary lacks.
bool prompt_ids(const Tokenizer& tokenizer, const std::array<std::string, 10>& texts, std::array<std::int32_t, 10>& ids,
                std::string& missing);

}  // namespace transcribe::cohere
