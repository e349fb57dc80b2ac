/*
 * Builds the fixed decoder prompt for a language and looks its texts up in the vocabulary.
 */
#include "speech-engine/families/cohere/cohere_prompt.h"

namespace transcribe::cohere {

std::array<std::string, 10> prompt_texts(const char* language) {
  // The language tag fills two neighbouring places; "de" gives "<|de|>" twice.
  const std::string tag = std::string("<|") + (language != nullptr ? language : "en") + "|>";
  return {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
          "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

bool prompt_ids(const Tokenizer& tokenizer, const std::array<std::string, 10>& texts, std::array<std::int32_t, 10>& ids,
                std::string& missing) {
  // On a miss the ids before it are already written, so the array must not be used after false.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ids[i] = tokenizer.token_to_id(texts[i]);
    if (ids[i] < 0) {
      missing = texts[i];
      return false;
    }
  }
  return true;
}

}  // namespace transcribe::cohere
