#pragma once
// The granite_speech prompt (prefix tokens, a gap of one position per audio token, suffix tokens:
// instruction by variant, translation or word-timestamp instruction, chat-role or plain form),
// the language names of the translation instruction, and the split of a transcript written under
// the timestamp instruction into timed words.

#include "speech-engine/core/model/result_records.h"
#include "speech-engine/families/granite/granite_model.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::granite {

// Fills the (empty) prefix and suffix. 1 for a translation without a usable target language;
// the tokenizer's status when a text cannot be encoded.
transcribe_status build_prompt(const GraniteModel& model, const transcribe_run_params* params,
                               std::vector<std::int32_t>& prefix, std::vector<std::int32_t>& suffix);

// The English name of a language code or name (ASCII case ignored); null when not in the table.
const char* language_name(const char* text);

// Splits "word [T:45] word [T:82]" into words ending at the tags' centiseconds (a falling value
// adds 100 s); the tail after the last tag runs to the duration. Appends the words and, when
// there is one, a segment over all of them; answers their texts joined by single spaces.
std::string parse_word_timestamps(const std::string& transcript, std::int64_t duration_ms,
                                  std::vector<transcribe_word>& words, std::vector<transcribe_segment>& segments);

}  // namespace transcribe::granite
