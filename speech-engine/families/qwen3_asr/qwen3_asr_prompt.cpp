/*
 * Frames the audio placeholders with chat tokens, and turns the tokens the model generates back
 * into a batch record. language_hint renders the same header and marker that parse_text searches
 * for. With a hint they already close the prompt, so parse_text is told not to read a language
 * from the output. parse_output ties the reading side together: it decodes, parses and sets the
 * segment's end from the sample count.
 */
#include "speech-engine/families/qwen3_asr/qwen3_asr_prompt.h"

#include "speech-engine/core/api/barrier.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr std::string_view kMarker = "<asr_text>";
constexpr std::string_view kHeader = "language ";

}  // namespace

void build_prompt(const QwenAsrHParams& h, const ChatIds& c, std::int32_t T_enc, const std::vector<std::int32_t>* hint,
                  std::vector<std::int32_t>& tokens, std::vector<std::int64_t>& audio_positions) {
  tokens.clear();
  audio_positions.clear();
  tokens = {
      c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline, h.audio_start_token_id};
  for (std::int32_t t = 0; t < T_enc; ++t) {
    // Taken before the push, so it is the index of the placeholder itself. The frame above has
    // nine tokens, so T_enc = 3 gives positions 9, 10 and 11.
    audio_positions.push_back(static_cast<std::int64_t>(tokens.size()));
    tokens.push_back(h.audio_token_id);
  }
  for (const std::int32_t id : {h.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline}) {
    tokens.push_back(id);
  }
  if (hint != nullptr) tokens.insert(tokens.end(), hint->begin(), hint->end());
}

transcribe_status language_hint(const Tokenizer& tokenizer, const char* code, std::vector<std::int32_t>& tokens) {
  tokens.clear();
  if (code == nullptr || code[0] == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const char* name = language_name(code);
  if (name == nullptr) {
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "qwen3_asr: no canonical publisher name for language=\"%s\"",
                code);
  }
  if (!tokenizer.can_encode()) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
  }
  // Looked up before encoding, so a vocabulary without the marker fails with tokens still empty.
  const std::int32_t marker = tokenizer.token_to_id(kMarker);
  if (marker < 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
  const transcribe_status status = tokenizer.encode(std::string(kHeader) + name, tokens);
  if (status == TRANSCRIBE_OK) tokens.push_back(marker);
  return status;
}

ParsedOutput parse_text(std::string_view s, bool hinted) {
  ParsedOutput out;
  const std::size_t marker = s.size() >= kMarker.size() ? s.find(kMarker) : std::string_view::npos;
  if (marker == std::string_view::npos) {
    out.text = std::string(s);
    return out;
  }
  if (!hinted) {
    const std::size_t header = s.find(kHeader);
    // In "language English<asr_text>Hi" the header is at 0 and the marker at 16, so the name
    // starts at 9 and has 16 - 0 - 9 = 7 characters. The header text has no '<' and cannot overlap
    // the marker, which keeps the length from wrapping below zero.
    if (header != std::string_view::npos && header < marker) {
      std::string_view name = s.substr(header + kHeader.size(), marker - header - kHeader.size());
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) {
        name.remove_suffix(1);
      }
      if (const char* code = language_code(name)) out.language = code;
    }
  }
  out.text = std::string(s.substr(marker + kMarker.size()));
  return out;
}

std::int64_t audio_end_ms(const QwenAsrHParams& h, std::int32_t n_samples) {
  // Widened before multiplying, since a 32-bit product would overflow above 2147483 samples. 24000
  // samples at 16000 Hz give 1500 ms.
  return h.fe_sample_rate > 0 ? std::int64_t{n_samples} * 1000 / h.fe_sample_rate : 0;
}

transcribe::transcribe_batch_record parse_output(const QwenAsrModel& model, std::vector<std::int32_t> tokens,
                                                 std::int32_t n_samples, bool hinted) {
  if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
  const std::string decoded = model.tokenizer_.decode(tokens.data(), static_cast<std::int32_t>(tokens.size()));
  ParsedOutput parsed = parse_text(decoded, hinted);
  transcribe::transcribe_batch_record record;
  transcribe::transcribe_segment segment;
  // Copied here because the record takes the same string by move below.
  segment.text = parsed.text;
  segment.t0_ms = 0;
  segment.t1_ms = audio_end_ms(model.hparams, n_samples);
  record.segments.push_back(std::move(segment));
  record.text = std::move(parsed.text);
  record.language = std::move(parsed.language);
  record.timestamp_kind = 0;
  record.valid = true;
  record.status = TRANSCRIBE_OK;
  return record;
}

}  // namespace transcribe::qwen3_asr
