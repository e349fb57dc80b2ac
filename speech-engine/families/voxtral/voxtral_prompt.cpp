/*
 * Builds the token prompt for a transcription or translation run and turns the generated tokens
 * back into a result record. Both prompts open with bos, [INST] and [BEGIN_AUDIO], followed by
 * n_audio audio tokens; they differ in what comes after the audio. The control ids come from
 * model.controls, which loading must have filled. If the tokenizer fails to encode text, its
 * status is returned and out is left as it was.
 */
#include "speech-engine/families/voxtral/voxtral_prompt.h"

#include "speech-engine/core/api/barrier.h"

#include <array>
#include <cctype>
#include <cstring>

namespace transcribe::voxtral {
namespace {

struct LanguageRow {
  const char* code;
  const char* name;
};

constexpr std::array<LanguageRow, 8> kLanguages{{{"en", "English"},
                                                 {"fr", "French"},
                                                 {"de", "German"},
                                                 {"es", "Spanish"},
                                                 {"it", "Italian"},
                                                 {"pt", "Portuguese"},
                                                 {"nl", "Dutch"},
                                                 {"hi", "Hindi"}}};

// The casts matter: bytes of UTF-8 text above 0x7F can be negative as plain char, which
// std::isspace does not accept.
std::string strip(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1])) != 0) --end;
  return s.substr(begin, end - begin);
}

}  // namespace

// Matching is exact and case-sensitive. An unlisted code is returned unchanged, so "ja" leads to
// "Translate this to ja."
std::string language_name(const char* code) {
  if (code == nullptr || code[0] == '\0') return "English";
  for (const LanguageRow& row : kLanguages) {
    if (std::strcmp(code, row.code) == 0) return row.name;
  }
  return code;
}

std::string translate_instruction(const char* target_language) {
  return "Translate this to " + language_name(target_language) + ".";
}

// After the audio come [/INST], the optional language tag and [TRANSCRIBE]. For "en" the tag is
// the encoded text "lang:en"; a null or empty language leaves it out.
transcribe_status build_transcribe_prompt(const VoxtralModel& model, const char* language, std::int32_t n_audio,
                                          causal_lm::AudioPrompt& out) {
  const VoxtralControlTokens& c = model.controls;
  const std::int32_t before[] = {c.bos, c.inst, c.begin_audio};
  std::vector<std::int32_t> after{c.inst_end};
  if (language != nullptr && language[0] != '\0') {
    const std::string tag = std::string("lang:") + language;
    std::vector<std::int32_t> tokens;
    if (transcribe_status status = model.tokenizer_.encode(tag, tokens); status != TRANSCRIBE_OK) {
      return fail(status, "voxtral: failed to encode \"%s\"", tag.c_str());
    }
    after.insert(after.end(), tokens.begin(), tokens.end());
  }
  after.push_back(c.transcribe);
  out = causal_lm::lay_out_audio_prompt(before, n_audio, model.hparams.audio_token_id, after);
  return TRANSCRIBE_OK;
}

// Here the instruction text stands inside the frame, before [/INST], and no [TRANSCRIBE] follows.
transcribe_status build_translate_prompt(const VoxtralModel& model, const std::string& instruction,
                                         std::int32_t n_audio, causal_lm::AudioPrompt& out) {
  const VoxtralControlTokens& c = model.controls;
  const std::int32_t before[] = {c.bos, c.inst, c.begin_audio};
  std::vector<std::int32_t> after;
  if (transcribe_status status = model.tokenizer_.encode(instruction, after); status != TRANSCRIBE_OK) {
    return fail(status, "voxtral: failed to encode instruction text");
  }
  after.push_back(c.inst_end);
  out = causal_lm::lay_out_audio_prompt(before, n_audio, model.hparams.audio_token_id, after);
  return TRANSCRIBE_OK;
}

transcribe_status build_prompt(const VoxtralModel& model, const transcribe_run_params& params, std::int32_t n_audio,
                               causal_lm::AudioPrompt& out) {
  if (params.task == TRANSCRIBE_TASK_TRANSLATE) {
    return build_translate_prompt(model, translate_instruction(params.target_language), n_audio, out);
  }
  return build_transcribe_prompt(model, params.language, n_audio, out);
}

// Puts the whole text in one segment that spans the clip, since the model reports no timestamps.
transcribe::transcribe_batch_record result_record(const VoxtralModel& model, std::vector<std::int32_t> tokens,
                                                  std::int32_t n_samples) {
  // Generation may end on eos or at its token limit, so the last token is dropped only if it is
  // eos.
  if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
  const std::string text = strip(model.tokenizer_.decode(tokens.data(), static_cast<std::int32_t>(tokens.size())));
  transcribe::transcribe_batch_record record;
  transcribe::transcribe_segment segment;
  segment.text = text;
  segment.t0_ms = 0;
  // Widened before multiplying, because 32 bits would overflow beyond 2147483 samples, about 134 s
  // at 16000 Hz. For example, 40000 samples at that rate give 2500 ms.
  segment.t1_ms = model.hparams.fe_sample_rate > 0 ? std::int64_t{n_samples} * 1000 / model.hparams.fe_sample_rate : 0;
  record.segments.push_back(std::move(segment));
  record.text = text;
  record.timestamp_kind = 0;
  record.valid = true;
  record.status = TRANSCRIBE_OK;
  return record;
}

}  // namespace transcribe::voxtral
