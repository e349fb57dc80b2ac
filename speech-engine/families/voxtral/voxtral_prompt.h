#pragma once
// The instruction prompts around the audio placeholders: transcription (with an optional
// "lang:<code>" tag) and translation (an instruction naming the target language), and the result
// record of an utterance's generated tokens.

#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/core/model/result_records.h"
#include "speech-engine/families/voxtral/voxtral_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::voxtral {

// Tokens before the first placeholder in both prompts: bos, "[INST]", "[BEGIN_AUDIO]".
inline constexpr std::int32_t kPromptPrefix = 3;

// The English name of a language code for the translation instruction: "English" for none, the
// code itself when the table has no name for it.
std::string language_name(const char* code);

// "Translate this to <name>."
std::string translate_instruction(const char* target_language);

// bos [INST] [BEGIN_AUDIO] audio x n [/INST] (tokens of "lang:<code>") [TRANSCRIBE]. The
// tokenizer's status when the tag cannot be encoded.
transcribe_status build_transcribe_prompt(const VoxtralModel& model, const char* language, std::int32_t n_audio,
                                          causal_lm::AudioPrompt& out);

// bos [INST] [BEGIN_AUDIO] audio x n (tokens of the instruction) [/INST].
transcribe_status build_translate_prompt(const VoxtralModel& model, const std::string& instruction,
                                         std::int32_t n_audio, causal_lm::AudioPrompt& out);

// The prompt a run's parameters ask for (translate when task is 1).
transcribe_status build_prompt(const VoxtralModel& model, const transcribe_run_params& params, std::int32_t n_audio,
                               causal_lm::AudioPrompt& out);

// A final end token dropped, the rest decoded and stripped of white space, one segment from 0 to
// the utterance's length.
transcribe::transcribe_batch_record result_record(const VoxtralModel& model, std::vector<std::int32_t> tokens,
                                                  std::int32_t n_samples);

}  // namespace transcribe::voxtral
