/*
 * Turns run parameters into the special-token prompt that starts a canary decode. run_request
 * fills in defaults and looks up both language ids, check_request turns away a language or pair
 * the model does not offer, and build_prompt picks the builder for the model's format. A missing
 * token travels as a negative id, and an empty vector means that no usable prompt exists, so
 * callers test for emptiness before decoding. Nothing is kept between calls.
 */
#include "speech-engine/families/canary/canary_prompt.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/families/canary/canary_model.h"

#include <algorithm>

namespace transcribe::canary {

std::int32_t lang_token_id(const CanaryHParams& h, const char* code) {
  if (code == nullptr) return -1;
  // The two lists run in parallel, so the shorter one bounds the search: with three languages and
  // two ids, the third language gives -1 instead of a read past the end of the ids.
  const std::size_t n = std::min(h.languages.size(), h.language_ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The match is exact and case-sensitive ("EN" does not find "en"), and the first of two equal
    // entries wins.
    if (h.languages[i] == code) return h.language_ids[i];
  }
  return -1;
}

bool translation_pair_allowed(const CanaryHParams& h, const char* source, const char* target) {
  if (h.translation_pairs.empty()) return true;
  // With a list present, a missing or empty side is refused here, before a null pointer could
  // reach std::string.
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  const std::string pair = std::string(source) + ">" + target;
  return std::find(h.translation_pairs.begin(), h.translation_pairs.end(), pair) != h.translation_pairs.end();
}

// The order is fixed: optional space piece, context start, transcript start, emotion, source,
// target, then the four switches. That makes 9 ids, or 10 when single_sp is set.
std::vector<std::int32_t> build_prompt_canary2(const Tokenizer& tokenizer, const CanaryHParams& h,
                                               std::int32_t source_id, std::int32_t target_id,
                                               const std::string& /*task*/, bool pnc) {
  // Translation shows only as a target that differs from the source.
  const CanarySpecialIds& s = h.special;
  const std::int32_t emotion = tokenizer.token_to_id("<|emo:undefined|>");
  if (s.startofcontext < 0 || s.startoftranscript < 0 || source_id < 0 || target_id < 0 || emotion < 0) return {};
  std::vector<std::int32_t> ids;
  if (h.single_sp) {
    const std::int32_t space = tokenizer.token_to_id("\xE2\x96\x81");
    if (space < 0) return {};
    ids.push_back(space);
  }
  const std::int32_t switches[] = {pnc ? s.pnc : s.nopnc, s.noitn, s.notimestamp, s.nodiarize};
  ids.insert(ids.end(), {s.startofcontext, s.startoftranscript, emotion, source_id, target_id});
  for (const std::int32_t id : switches) {
    // One missing switch discards the ids already collected, because a shortened prompt would
    // shift the tokens after the gap.
    if (id < 0) return {};
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::int32_t> build_prompt_canary(const CanaryHParams& h, std::int32_t source_id, std::int32_t target_id,
                                              const std::string& task, bool pnc) {
  const CanarySpecialIds& s = h.special;
  if (s.startoftranscript < 0 || source_id < 0 || target_id < 0) return {};
  std::int32_t task_id = s.transcribe;
  // Differing languages select the translate token even when task is "asr". A model without that
  // token keeps the transcribe id, and the target id alone then marks the translation.
  if ((task == "translate" || source_id != target_id) && s.translate >= 0) task_id = s.translate;
  // Just the chosen punctuation token has to exist; a model lacking the other one still gets its
  // prompt.
  const std::int32_t punctuation = pnc ? s.pnc : s.nopnc;
  if (task_id < 0 || punctuation < 0) return {};
  return {s.startoftranscript, source_id, task_id, target_id, punctuation};
}

RunRequest run_request(const CanaryHParams& h, const transcribe_run_params* params) {
  RunRequest r;
  r.source = params != nullptr && params->language != nullptr ? params->language : "en";
  r.translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
  // A target language given without the translate task is ignored. Translation without a target
  // gives source and target the same code, so "en" asks for the pair "en>en", which a non-empty
  // pair list must contain.
  r.target = r.translate && params->target_language != nullptr ? params->target_language : r.source;
  r.pnc = params == nullptr || params->pnc != 1;
  r.task = r.translate ? "translate" : "asr";
  r.source_id = lang_token_id(h, r.source.c_str());
  r.target_id = lang_token_id(h, r.target.c_str());
  return r;
}

transcribe_status check_request(const CanaryHParams& h, const RunRequest& r, bool log) {
  if (r.source_id < 0) {
    if (!log) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                "canary run: source language '%s' has no token id (model supports %zu langs)", r.source.c_str(),
                h.languages.size());
  }
  if (r.target_id < 0) {
    if (!log) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                "canary run: target language '%s' has no token id (model supports %zu langs)", r.target.c_str(),
                h.languages.size());
  }
  // Plain transcription skips the pair list, so a model need not list "en>en" to transcribe
  // English.
  if (r.translate && !translation_pair_allowed(h, r.source.c_str(), r.target.c_str())) {
    if (!log) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "canary run: translation pair '%s>%s' is not advertised",
                r.source.c_str(), r.target.c_str());
  }
  return TRANSCRIBE_OK;
}

std::vector<std::int32_t> build_prompt(const CanaryModel& model, const RunRequest& r) {
  const CanaryHParams& h = model.hparams;
  std::vector<std::int32_t> ids;
  if (h.prompt_format == "canary2") {
    ids = build_prompt_canary2(model.tokenizer_, h, r.source_id, r.target_id, r.task, r.pnc);
  } else if (h.prompt_format == "canary") {
    ids = build_prompt_canary(h, r.source_id, r.target_id, r.task, r.pnc);
  }
  // Ids come from the file's keys: one past the embedding table would be read out of bounds.
  const bool in_vocabulary = std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return id < h.vocab_size; });
  // The builders have already refused negative ids, so the upper bound is enough. An unknown
  // format arrives as an empty list, passes all_of and is returned empty.
  return in_vocabulary ? ids : std::vector<std::int32_t>{};
}

bool keeps_special_tokens(const transcribe_run_params* params) {
  return params != nullptr && params->family_option == 1;
}

}  // namespace transcribe::canary
