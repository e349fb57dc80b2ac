#pragma once
// The chat prompt around the audio placeholders, the language hint that may close it, and the
// reading of the generated text: an optional "language <Name>" header, the "<asr_text>" marker,
// then the transcript.

#include "speech-engine/core/model/result_records.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_hparams.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_model.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::qwen3_asr {

// Tokens before the first placeholder and after the last (without a hint).
inline constexpr std::int32_t kPromptPrefix = 9;
inline constexpr std::int32_t kPromptSuffix = 6;

// An empty system turn, a user turn holding the audio between its start and end tokens, an open
// assistant turn and the hint tokens. audio_positions receives the placeholders' positions.
void build_prompt(const QwenAsrHParams& h, const ChatIds& chat, std::int32_t T_enc,
                  const std::vector<std::int32_t>* hint, std::vector<std::int32_t>& tokens,
                  std::vector<std::int64_t>& audio_positions);

// The tokens of "language <Name>" and "<asr_text>" for a code of the language table.
// TRANSCRIBE_ERR_INVALID_ARGUMENT for no code; TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE for a code
// outside the table; TRANSCRIBE_ERR_GGUF_LOAD when the tokenizer cannot render it.
transcribe_status language_hint(const Tokenizer& tokenizer, const char* code, std::vector<std::int32_t>& tokens);

struct ParsedOutput {
  std::string text;
  std::string language;  // empty unless the header named a language of the table
};

// The transcript and, without a hint, the language the model wrote before the marker.
ParsedOutput parse_text(std::string_view decoded, bool hinted);

// The batch record of an utterance's generated tokens: a final end token dropped, the text
// decoded and parsed, one segment from 0 to the utterance's length.
transcribe::transcribe_batch_record parse_output(const QwenAsrModel& model, std::vector<std::int32_t> tokens,
                                                 std::int32_t n_samples, bool hinted);

// The segment end of n_samples samples at the front end's rate, in milliseconds.
std::int64_t audio_end_ms(const QwenAsrHParams& h, std::int32_t n_samples);

}  // namespace transcribe::qwen3_asr
