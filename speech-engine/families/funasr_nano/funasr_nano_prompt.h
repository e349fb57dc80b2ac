#pragma once
// The chat prompt of a recognition: the system and user turns with the transcription
// instruction, one placeholder per adaptor frame, and the assistant turn's opening; and the
// reading of the generated tokens into a result.

#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/core/model/result_records.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/funasr_nano/funasr_nano_model.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::funasr_nano {

// "语音转写成" + language (when one is given), else "语音转写"; then "，不进行文本规整" unless inverse
// text normalisation is on; then "：".
std::string instruction_text(const char* language, bool itn_on);

// Encodes `text`, replacing every "<|im_start|>" and "<|im_end|>" by its id and encoding the text
// between them as plain text. The tokenizer's status when a piece cannot be encoded.
transcribe_status tokenize_with_markers(const Tokenizer& tokenizer, const FunAsrNanoChatTokens& chat,
                                        const std::string& text, std::vector<std::int32_t>& out);

// A language the prompt may carry: none, or one that holds no chat marker (its bytes go in as
// plain text and must not end a turn or open another).
bool language_is_plain(const char* language);

// The whole prompt for n_audio adaptor frames. The language is encoded as plain text only; one
// that holds a chat marker is refused with TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE.
transcribe_status build_prompt(const Tokenizer& tokenizer, const FunAsrNanoChatTokens& chat, const char* language,
                               bool itn_on, std::int32_t n_audio, causal_lm::AudioPrompt& out);

// The result of generated tokens (a trailing end token dropped): the text and one segment from 0
// to the audio's end.
transcribe::transcribe_batch_record result_record(const FunAsrNanoModel& model, std::vector<std::int32_t> tokens,
                                                  std::int32_t n_samples);

}  // namespace transcribe::funasr_nano
