#pragma once
// The canary prompt: the source and target languages of a run, the translation pairs a model
// advertises, and the special-token prompt of each prompt format ("canary2": context, emotion,
// both languages and four switches; "canary": the task between the languages).

#include "speech-engine/families/canary/canary_hparams.h"
#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {
class Tokenizer;
}  // namespace transcribe

namespace transcribe::canary {

class CanaryModel;

// The token id of a language code in the model's canary list; -1 for none or no match.
std::int32_t lang_token_id(const CanaryHParams& h, const char* code);

// An empty pair list allows every pair; otherwise "source>target" must be listed exactly.
bool translation_pair_allowed(const CanaryHParams& h, const char* source, const char* target);

// Prompt ids; empty when a token the format needs is missing.
std::vector<std::int32_t> build_prompt_canary2(const Tokenizer& tokenizer, const CanaryHParams& h,
                                               std::int32_t source_id, std::int32_t target_id, const std::string& task,
                                               bool pnc);
std::vector<std::int32_t> build_prompt_canary(const CanaryHParams& h, std::int32_t source_id, std::int32_t target_id,
                                              const std::string& task, bool pnc);

// What a run asks for, from its parameters (defaults: "en", transcription, pnc on).
struct RunRequest {
  std::string source;
  std::string target;
  std::string task;  // "asr" or "translate"
  bool translate = false;
  bool pnc = true;
  std::int32_t source_id = -1;
  std::int32_t target_id = -1;
};
RunRequest run_request(const CanaryHParams& h, const transcribe_run_params* params);

// Checks the request's languages and pair. TRANSCRIBE_OK, or TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE
// (logged with `owner` only when log is true).
transcribe_status check_request(const CanaryHParams& h, const RunRequest& request, bool log);

// The prompt of the model's format; empty for an unknown format, a missing token or an id
// outside the vocabulary.
std::vector<std::int32_t> build_prompt(const CanaryModel& model, const RunRequest& request);

// Whether the run parameters keep control tokens in the text.
bool keeps_special_tokens(const transcribe_run_params* params);

}  // namespace transcribe::canary
