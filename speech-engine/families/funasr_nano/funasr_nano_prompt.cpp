/*
 * Turns a request into decoder token ids, and generated ids back into a result. The text before
 * and after the audio is tokenized separately and the audio positions are laid out between the two
 * parts. Chat markers are recognised by their spelling, so the caller's language string is
 * screened before it is joined to the prompt text. No state is kept between calls; vocabulary and
 * marker ids come from the loaded model.
 */
#include "speech-engine/families/funasr_nano/funasr_nano_prompt.h"

#include "speech-engine/core/api/barrier.h"

#include <cstring>

namespace transcribe::funasr_nano {
namespace {

constexpr char kImStart[] = "<|im_start|>";
constexpr char kImEnd[] = "<|im_end|>";
// Ends inside the open user turn, so the instruction and then the audio continue it. The suffix
// closes that turn and opens the assistant's, which makes the next predicted token the first of
// the transcript.
constexpr char kPrefixText[] = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr char kSuffixText[] = "<|im_end|>\n<|im_start|>assistant\n";

// Adjacent markers leave empty pieces, which are skipped. Ids are gathered locally first, so a
// piece that fails to encode adds nothing to out.
transcribe_status append_plain(const Tokenizer& tokenizer, std::string_view text, std::vector<std::int32_t>& out) {
  if (text.empty()) return TRANSCRIBE_OK;
  std::vector<std::int32_t> ids;
  if (transcribe_status status = tokenizer.encode(text, ids); status != TRANSCRIBE_OK) return status;
  out.insert(out.end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

}  // namespace

std::string instruction_text(const char* language, bool itn_on) {
  // An empty string counts as no language, just like null.
  const bool named = language != nullptr && language[0] != '\0';
  std::string text = named ? std::string("\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90") + language
                           : std::string("\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99");
  if (!itn_on)
    text += "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
  text += "\xEF\xBC\x9A";
  return text;
}

transcribe_status tokenize_with_markers(const Tokenizer& tokenizer, const FunAsrNanoChatTokens& chat,
                                        const std::string& text, std::vector<std::int32_t>& out) {
  const std::string_view all = text;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t start = all.find(kImStart, at);
    const std::size_t end = all.find(kImEnd, at);
    // A marker that is not found gives npos, the largest size_t, so the smaller value is the
    // nearest marker and npos means none is left. In the suffix text the end marker is at 0 and
    // the start marker at 11, so the end id comes first, then the encoded newline, then the start
    // id.
    const std::size_t next = start < end ? start : end;
    if (next == std::string_view::npos) break;
    if (transcribe_status status = append_plain(tokenizer, all.substr(at, next - at), out); status != TRANSCRIBE_OK) {
      return status;
    }
    const bool is_start = next == start;
    out.push_back(is_start ? chat.im_start : chat.im_end);
    at = next + (is_start ? std::strlen(kImStart) : std::strlen(kImEnd));
  }
  // The text after the last marker, or the whole text if it has none; empty when the text ends on
  // a marker.
  return append_plain(tokenizer, all.substr(at < all.size() ? at : all.size()), out);
}

bool language_is_plain(const char* language) {
  if (language == nullptr) return true;
  return std::strstr(language, kImStart) == nullptr && std::strstr(language, kImEnd) == nullptr;
}

transcribe_status build_prompt(const Tokenizer& tokenizer, const FunAsrNanoChatTokens& chat, const char* language,
                               bool itn_on, std::int32_t n_audio, causal_lm::AudioPrompt& out) {
  // Cleared first, so a refused or failed prompt leaves an empty layout and not an earlier one.
  out = causal_lm::AudioPrompt{};
  if (!language_is_plain(language)) {
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "funasr_nano: language \"%s\" holds a chat marker", language);
  }
  std::vector<std::int32_t> before;
  std::vector<std::int32_t> after;
  // A language with a marker was refused above, so every marker found here is the prompt's own.
  const std::string prefix = std::string(kPrefixText) + instruction_text(language, itn_on);
  if (transcribe_status status = tokenize_with_markers(tokenizer, chat, prefix, before); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = tokenize_with_markers(tokenizer, chat, kSuffixText, after); status != TRANSCRIBE_OK) {
    return status;
  }
  out = causal_lm::lay_out_audio_prompt(before, n_audio, 0, after);
  return TRANSCRIBE_OK;
}

transcribe::transcribe_batch_record result_record(const FunAsrNanoModel& model, std::vector<std::int32_t> tokens,
                                                  std::int32_t n_samples) {
  // Drops one trailing end id. Output cut off by the budget has none and is decoded whole.
  if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
  const std::string text = model.tokenizer_.decode(tokens.data(), static_cast<std::int32_t>(tokens.size()));
  transcribe::transcribe_batch_record record;
  transcribe::transcribe_segment segment;
  segment.text = text;
  segment.t0_ms = 0;
  // Widened before multiplying, since 32 bits would overflow after about 134 seconds at 16 kHz.
  // 24000 samples at that rate give 1500 ms.
  segment.t1_ms = model.hparams.fe_sample_rate > 0 ? std::int64_t{n_samples} * 1000 / model.hparams.fe_sample_rate : 0;
  record.segments.push_back(std::move(segment));
  record.text = text;
  record.timestamp_kind = 0;
  record.valid = true;
  record.status = TRANSCRIBE_OK;
  return record;
}

}  // namespace transcribe::funasr_nano
