/*
 * Turns a caller's run parameters and whisper extension into a RunPlan, then derives the decoder
 * prefix and the token selection rules from it. read_run_ext supplies the extension, plan_request
 * settles window sizes, timestamps, task and language, and plan_decoding settles the prompt, the
 * temperatures and the limit on the first timestamp. prompt_part and append_task_tokens then
 * produce the two halves of the prefix. The log_errors flag silences messages but never changes
 * the status, so a request can be checked quietly. A plan is complete only when both planning
 * steps returned OK.
 */
#include "speech-engine/families/whisper/whisper_run_plan.h"

#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/selection/window_segments.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace transcribe::whisper {
namespace {

// TRANSCRIBE_ERR_INVALID_ARGUMENT for translation on an English-only model or a language the
// model lacks, TRANSCRIBE_ERR_GGUF_LOAD for a multilingual model without the task token.
transcribe_status resolve_task_and_language(const WhisperModel& model, const transcribe_run_params& params,
                                            bool log_errors, TaskAndLanguage& out) {
  const WhisperHParams& h = model.hparams;
  // The reset matters because the lookup below tells a missing language by language_token still
  // being negative.
  out = TaskAndLanguage{};
  out.multilingual = model.capabilities.lang_detect;
  if (!out.multilingual && params.task == TRANSCRIBE_TASK_TRANSLATE) {
    if (log_errors) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: this model does not support translate (non-multilingual variant)");
    }
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (out.multilingual) {
    out.task_token = params.task == TRANSCRIBE_TASK_TRANSLATE ? h.translate_token_id : h.transcribe_token_id;
    // This status is returned without a message, whatever log_errors says.
    if (out.task_token < 0) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // Naming no language is valid. A multilingual plan then carries no language token, and the
  // caller has to hand one to append_task_tokens.
  if (params.language == nullptr || params.language[0] == '\0') {
    return TRANSCRIBE_OK;
  }
  const std::string_view wanted(params.language);
  // An English-only model accepts "en" but records no token for it, since its prefix has no
  // language slot.
  if (!out.multilingual) {
    if (wanted == "en") {
      return TRANSCRIBE_OK;
    }
    if (log_errors) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                     params.language);
    }
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  for (std::size_t i = 0; i < model.language_codes.size(); ++i) {
    // The id table is filled only when language detection is on, so its size is checked separately
    // from that of the codes.
    if (model.language_codes[i] == wanted && i < model.language_token_ids.size()) {
      out.language_token = model.language_token_ids[i];
      break;
    }
  }
  if (out.language_token < 0) {
    if (log_errors) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                     params.language);
    }
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

// The previous-text token of the model (-1 when it has none).
std::int32_t previous_text_token(const WhisperModel& model) {
  // The id stated by the file wins; the vocabulary is searched by the token's text only when the
  // file gave none.
  return model.hparams.prev_sot_token_id >= 0 ? model.hparams.prev_sot_token_id
                                              : model.tokenizer_.token_to_id("<|startofprev|>");
}

// The caller's prompt as token ids (the ids win over the text), its last max_prompt ids kept.
// Ids outside the vocabulary are refused (TRANSCRIBE_ERR_INVALID_ARGUMENT).
transcribe_status build_prompt(const WhisperModel& model, const transcribe_whisper_run_ext& ext, std::int32_t sop,
                               std::int32_t eot, std::int32_t max_prompt, bool log_errors,
                               std::vector<std::int32_t>& prompt) {
  // Logs if allowed and passes the status through, so each refusal below is a single return.
  const auto fail = [log_errors](transcribe_status status, const char* format, auto... args) {
    if (log_errors) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, format, args...);
    }
    return status;
  };
  const WhisperHParams& h = model.hparams;
  const bool has_ids = ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0;
  const bool has_text = ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0';
  // A prompt, or text carried over from earlier windows, has to be introduced by this token. A
  // model without it can still run as long as none of these is asked for.
  if (sop < 0 && (has_ids || has_text || ext.condition_on_prev_tokens != 0)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                "unavailable");
  }
  if (has_ids) {
    // prompt_part puts this token in front of the ids, so a caller who includes it would get it
    // twice.
    if (sop >= 0 && ext.prompt_tokens[0] == sop) {
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                  "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                  "prepends it. See transcribe_whisper_run_ext docs.",
                  sop);
    }
    prompt.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
    // The decoder looks every id up in its embedding; one outside it would stop the process.
    for (std::size_t i = 0; i < prompt.size(); ++i) {
      if (prompt[i] < 0 || prompt[i] >= h.dec_vocab_size) {
        return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "whisper run: prompt_tokens[%zu] = %d is outside the vocabulary (0 to %d)", i, prompt[i],
                    h.dec_vocab_size - 1);
      }
    }
  } else if (has_text) {
    // Text made of whitespace alone ends up as an empty prompt, which is no error.
    const std::string trimmed = trim_whitespace(ext.initial_prompt);
    if (!trimmed.empty()) {
      // A control token's text inside the prompt would steer the decoder; ordinary text
      // that merely looks like one stays text.
      for (std::size_t open = trimmed.find("<|"); open != std::string::npos; open = trimmed.find("<|", open + 2)) {
        const std::size_t close = trimmed.find("|>", open + 2);
        // Without a closing "|>" no further complete marker can follow, so the search ends.
        if (close == std::string::npos) {
          break;
        }
        const std::string stretch = trimmed.substr(open, close + 2 - open);
        const std::int32_t id = model.tokenizer_.token_to_id(stretch);
        // An unknown stretch has a negative id and passes as plain text. Ids from end-of-text
        // upwards are treated as control tokens, so "<|endoftext|>" is refused.
        if (id >= eot) {
          return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                      "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", stretch.c_str(),
                      id);
        }
      }
      // The leading space makes the first word encode like a word in running text, because gpt2
      // vocabularies have separate tokens for words with and without a space before them.
      if (model.tokenizer_.encode(" " + trimmed, prompt) != TRANSCRIBE_OK) {
        return fail(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: tokenizer.encode failed on initial_prompt");
      }
      // Checks the ids the tokenizer really produced, in case a control token came out of text
      // that the marker search let through.
      for (std::int32_t id : prompt) {
        if (id >= eot) {
          return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                      "whisper run: initial_prompt contains disallowed special token id %d", id);
        }
      }
    }
  }
  // The newest text matters most for what follows, so the front is cut: 300 ids with a limit of
  // 223 lose their first 77. A limit of 0 empties the prompt, and a negative one cuts nothing.
  if (max_prompt >= 0 && prompt.size() > static_cast<std::size_t>(max_prompt)) {
    prompt.erase(prompt.begin(), prompt.end() - max_prompt);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// The sample and frame counts fall back separately, so a file that gives only one of them keeps
// that value and takes the default for the other.
WindowSizes window_sizes(const WhisperHParams& h) {
  WindowSizes sizes;
  sizes.n_mels = h.enc_num_mel_bins;
  sizes.window_samples = h.fe_n_samples < 1 ? kDefaultWindowSamples : h.fe_n_samples;
  sizes.window_frames = h.fe_nb_max_frames < 1 ? kDefaultWindowFrames : h.fe_nb_max_frames;
  sizes.n_text_ctx = h.dec_max_target_positions;
  return sizes;
}

transcribe_status plan_request(const WhisperModel& model, const transcribe_run_params& params, bool log_errors,
                               RunPlan& plan) {
  plan.window = window_sizes(model.hparams);
  // Word timestamps are refused before the task and language are looked at, and without a message.
  if (params.timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  // The default request counts as segment timestamps; any other remaining value turns timestamps
  // off.
  plan.want_ts =
      params.timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT || params.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
  return resolve_task_and_language(model, params, log_errors, plan.task);
}

transcribe_status plan_decoding(const WhisperModel& model, const transcribe_whisper_run_ext& ext, bool log_errors,
                                RunPlan& plan) {
  const WhisperHParams& h = model.hparams;
  // Copies the record but not what its pointers refer to: initial_prompt and prompt_tokens still
  // belong to the caller. The ids in plan.prompt are the plan's own.
  plan.ext = ext;
  plan.all_segments = ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  // Keeping the prompt for all segments builds on carrying text from window to window, so the two
  // settings are checked together.
  if (plan.all_segments && ext.condition_on_prev_tokens == 0) {
    if (log_errors) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true");
    }
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The classes and the previous-text token come first because build_prompt needs the end-of-text
  // id and that token to judge the prompt.
  plan.classes = make_token_classes(h.dec_vocab_size, model.tokenizer_.eos_id, h.no_timestamps_token_id);
  plan.sop = previous_text_token(model);
  // Half the decoder context minus one leaves the other half for the task tokens and the new text:
  // 448 positions give 223.
  plan.max_prompt = ext.max_prompt_tokens < 1 ? h.dec_max_target_positions / 2 - 1 : ext.max_prompt_tokens;
  // Clears ids left from an earlier use of the plan; otherwise a request without a prompt would
  // inherit them.
  plan.prompt.clear();
  if (const transcribe_status s =
          build_prompt(model, ext, plan.sop, plan.classes.eot, plan.max_prompt, log_errors, plan.prompt);
      s != TRANSCRIBE_OK) {
    return s;
  }
  plan.schedule = temperature_schedule(ext.temperature, ext.temperature_increment);
  plan.max_initial_index = max_initial_index(ext.max_initial_timestamp);
  return TRANSCRIBE_OK;
}

transcribe_status make_run_plan(const WhisperModel& model, const transcribe_run_params& params,
                                const transcribe_whisper_run_ext& ext, bool log_errors, RunPlan& plan) {
  if (const transcribe_status s = plan_request(model, params, log_errors, plan); s != TRANSCRIBE_OK) {
    return s;
  }
  return plan_decoding(model, ext, log_errors, plan);
}

// The defaults are written first, so a run without an extension decodes with them. They also
// remain in `ext` when the record fails its check.
transcribe_status read_run_ext(const transcribe_run_params& params, transcribe_whisper_run_ext& ext) {
  transcribe_whisper_run_ext_init(&ext);
  if (params.ext == nullptr) {
    return TRANSCRIBE_OK;
  }
  if (const transcribe_status s = transcribe_check_ext_struct(params.ext, "WHRN", sizeof ext); s != TRANSCRIBE_OK) {
    return s;
  }
  // Copies only the size known here, so a longer record loses its extra tail and the caller's
  // record is never modified.
  std::memcpy(&ext, params.ext, sizeof ext);
  return TRANSCRIBE_OK;
}

// An empty prompt gives an empty part, without the previous-text token, so the prefix then begins
// with the task tokens.
std::vector<std::int32_t> prompt_part(const RunPlan& plan) {
  std::vector<std::int32_t> part;
  if (!plan.prompt.empty()) {
    part.push_back(plan.sop);
    part.insert(part.end(), plan.prompt.begin(), plan.prompt.end());
  }
  return part;
}

// Appends to `prefix`, so a prompt part placed there earlier stays in front. A multilingual run
// without timestamps adds four tokens: start, language, task, no-timestamps. An English-only run
// with timestamps adds just the start token.
void append_task_tokens(const RunPlan& plan, const WhisperHParams& h, std::int32_t language_token,
                        std::vector<std::int32_t>& prefix) {
  prefix.push_back(h.decoder_start_token_id);
  if (plan.task.multilingual) {
    prefix.push_back(language_token);
    prefix.push_back(plan.task.task_token);
  }
  if (!plan.want_ts) {
    prefix.push_back(h.no_timestamps_token_id);
  }
}

SelectionRules selection_rules(const RunPlan& plan, const WhisperHParams& h) {
  SelectionRules rules;
  rules.classes = plan.classes;
  rules.want_ts = plan.want_ts;
  rules.max_initial_index = plan.max_initial_index;
  // The rules point at the lists inside `h` instead of copying them, so the hyperparameters must
  // outlive the rules.
  rules.suppress = &h.suppress_tokens;
  rules.begin_suppress = &h.begin_suppress_tokens;
  return rules;
}

// Gives the kind actually produced, so a default request is reported as segment timestamps.
std::int32_t timestamp_kind(const RunPlan& plan) {
  return plan.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
}

// Lists the temperatures to try in order, always beginning with `first`, even when that is above
// 1. Starting at 0.0 with steps of 0.2 gives six entries: 0.0, 0.2, 0.4, 0.6, 0.8 and 1.0. An
// increment of zero, below zero or NaN leaves one entry.
std::vector<float> temperature_schedule(float first, float increment) {
  std::vector<float> schedule{first};
  if (increment > 0.0f) {
    // The bound lies slightly above 1 because repeated float additions can overshoot, which would
    // otherwise drop the last step.
    for (float t = first + increment; t <= 1.0001f; t += increment) {
      schedule.push_back(t);
    }
  }
  return schedule;
}

// Converts seconds to a count of 0.02 s timestamp steps, rounding down: 1.0 s gives 50 and 0 s
// gives 0. Negative, infinite and NaN values give -1, meaning no limit. The finite test also keeps
// infinity and NaN away from the integer cast.
std::int32_t max_initial_index(float max_initial_timestamp) {
  const float mit = max_initial_timestamp;
  return std::isfinite(mit) && mit >= 0.0f ? static_cast<std::int32_t>(std::floor(mit / 0.02f)) : -1;
}

}  // namespace transcribe::whisper
