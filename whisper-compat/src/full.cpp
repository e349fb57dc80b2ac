// whisper_full and its relatives: preparation, windows, decoding attempts at rising temperatures
// with greedy, sampled or beam decoders, the quality checks, segments and the prompt history.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/full_call.h"
#include "whisper-compat/detail/logit_filters.h"
#include "whisper-compat/detail/network.h"
#include "whisper-compat/detail/segments.h"
#include "whisper-compat/detail/token_energy.h"
#include "whisper-compat/detail/vad.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <regex>
#include <string_view>

namespace whisper_compat {
namespace {

// Measures how varied the last 32 tokens (or fewer) of a result are, as entropy in nats over their
// ids. 32 tokens alternating between two ids give ln 2, about 0.69; 32 different ids give ln 32,
// about 3.47. A low value therefore means the decoder is repeating itself. result_len must not
// exceed tokens.size(), which rank ensures by clamping it.
double token_entropy(const std::vector<whisper_token_data>& tokens, int result_len) {
  const int n = std::min(32, result_len);
  if (n <= 0) {
    return 0.0;
  }
  std::map<whisper_token, int> counts;
  for (int i = result_len - n; i < result_len; ++i) {
    counts[tokens[static_cast<std::size_t>(i)].id] += 1;
  }
  double entropy = 0.0;
  for (const auto& [id, count] : counts) {
    const double p = static_cast<double>(count) / n;
    entropy -= p * std::log(p);
  }
  return entropy;
}

}  // namespace

// The steady clock does not jump when the system time is set, but its epoch is arbitrary, so only
// differences between two readings mean anything.
std::int64_t call_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns 0 on success, also when the audio is too short or the model has no weights, and a
// negative code on failure. The language is settled before prepare, which builds the language
// token from state_.lang_id.
int FullCall::run(const float* samples, int n_samples) {
  // Cleared before anything can fail, so an early error return does not leave segments of a
  // previous call behind.
  state_.segments.clear();
  state_.timings.n_fail_p = 0;
  state_.timings.n_fail_h = 0;
  set_threads(state_, p_.n_threads);
  // Without samples the spectrogram step is skipped, and the call works on what the state already
  // holds, with n_len_org as its length.
  if (n_samples > 0 && !compute_mel(ctx_, state_, samples, n_samples, p_.n_threads)) {
    return -2;
  }
  state_.energy.clear();
  if (p_.token_timestamps && n_samples > 0) {
    state_.energy = energy_envelope(samples, n_samples);
  }
  // Positions are counted in frames of 10 ms: an offset of 1500 ms starts at frame 150. A duration
  // of 0 means up to the end of the audio.
  const int seek_start = p_.offset_ms / 10;
  seek_end_ = p_.duration_ms == 0 ? state_.n_len_org : seek_start + p_.duration_ms / 10;
  // Status 1 means carry on; 0 ends the call successfully after a pure detection request, and a
  // negative value is an error.
  if (const int status = choose_language(); status != 1) {
    return status;
  }
  if (seek_end_ < seek_start + 10) {
    log_message(GGML_LOG_LEVEL_WARN, "whisper_full_with_state: input is too short - %d ms < 100 ms\n",
                (seek_end_ - seek_start) * 10);
    return 0;
  }
  if (ctx_.model == nullptr) {
    return 0;  // a model without weights decodes to nothing
  }
  if (p_.audio_ctx > ctx_.header.n_audio_ctx) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: audio_ctx is larger than the maximum (%d > %d)\n",
                p_.audio_ctx, ctx_.header.n_audio_ctx);
    return -5;
  }
  n_ctx_ = p_.audio_ctx > 0 ? p_.audio_ctx : ctx_.header.n_audio_ctx;
  // This is the largest number of decoders any attempt may need. Beam search counts best_of too,
  // because its attempts above temperature 0 run with best_of decoders instead of beam_size.
  n_decoders_ = p_.strategy == WHISPER_SAMPLING_GREEDY ? p_.greedy.best_of
                                                       : std::max(p_.greedy.best_of, p_.beam_search.beam_size);
  n_decoders_ = std::max(1, n_decoders_);
  if (n_decoders_ > kMaxDecoders) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: too many decoders requested (%d, max = %d)\n",
                n_decoders_, kMaxDecoders);
    return -4;
  }
  prepare();
  // The steps below report failure by throwing CallError, whose code becomes the return value.
  // Segments of windows finished before the error stay in the state.
  try {
    windows(seek_start);
  } catch (const CallError& error) {
    return error.code;
  }
  return 0;
}

int FullCall::choose_language() {
  const char* language = p_.language;
  const bool detect =
      language == nullptr || *language == '\0' || std::string_view(language) == "auto" || p_.detect_language;
  if (detect) {
    std::vector<float> probs(kLanguageCount, 0.0f);
    const int id = whisper_lang_auto_detect_with_state(&ctx_, &state_, 0, p_.n_threads, probs.data());
    if (id < 0) {
      log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: failed to auto-detect language\n");
      return -3;
    }
    state_.lang_id = id;
    log_message(GGML_LOG_LEVEL_INFO, "whisper_full_with_state: auto-detected language: %s (p = %f)\n",
                whisper_lang_str(id), static_cast<double>(probs[static_cast<std::size_t>(id)]));
    if (p_.detect_language) {
      return 0;
    }
  } else {
    state_.lang_id = whisper_lang_id(language);
  }
  return 1;
}

// Sets up once what the windows share: the temperature ladder, prompt history, prompt prefix,
// suppressed tokens, filter settings and random generators.
void FullCall::prepare() {
  // From here on no_timestamps_ counts, not the parameter, since the model check below can switch
  // it on. The prefix, the filters and the segment rules must agree on it.
  no_timestamps_ = p_.no_timestamps;
  if (ctx_.header.n_text_layer == 2 && ctx_.header.n_vocab != 51866 && !no_timestamps_) {
    log_message(GGML_LOG_LEVEL_WARN,
                "whisper_full_with_state: disabling timestamps for a model with two decoder layers\n");
    no_timestamps_ = true;
  }
  temperatures_.clear();
  if (p_.temperature_inc > 0.0f) {
    // The small margin keeps 1.0 in the list despite rounding in the repeated additions: start 0.0
    // and step 0.2 give six attempts, 0.0 to 1.0.
    for (float t = p_.temperature; t < 1.0f + 1e-6f; t += p_.temperature_inc) {
      temperatures_.push_back(t);
    }
  } else {
    temperatures_.push_back(p_.temperature);
  }
  // Earlier text may take at most half of the decoder's text context, leaving the rest for the
  // prefix and new tokens. With n_text_ctx 448 and a larger n_max_text_ctx the budget is 224.
  budget_ = std::min(p_.n_max_text_ctx, ctx_.header.n_text_ctx / 2);
  if (p_.no_context) {
    history_.clear();
    fixed_.clear();
  }
  std::vector<whisper_token> initial;
  // Ready-made prompt tokens take precedence over the prompt text. For text, one call counts the
  // tokens and a second fills the buffer; a negative result is clamped to an empty prompt.
  if (p_.prompt_tokens != nullptr && p_.prompt_n_tokens > 0) {
    initial.assign(p_.prompt_tokens, p_.prompt_tokens + p_.prompt_n_tokens);
  } else if (p_.initial_prompt != nullptr) {
    const int needed = whisper_token_count(&ctx_, p_.initial_prompt);
    initial.resize(static_cast<std::size_t>(std::max(needed, 0)));
    const int got = whisper_tokenize(&ctx_, p_.initial_prompt, initial.data(), needed);
    initial.resize(static_cast<std::size_t>(std::max(got, 0)));
  }
  // A carried prompt is kept apart in fixed_ and repeated in the windows that use history. Only
  // its tail fits, less one slot for the prev token: with budget 224, a prompt of 300 tokens keeps
  // its last 223. Otherwise it goes to the front of history_, where it is the first to be cut as
  // text accumulates.
  if (p_.carry_initial_prompt) {
    const std::size_t keep = std::min(initial.size(), static_cast<std::size_t>(std::max(budget_ - 1, 0)));
    fixed_.assign(initial.end() - static_cast<std::ptrdiff_t>(keep), initial.end());
  } else {
    history_.insert(history_.begin(), initial.begin(), initial.end());
  }
  prefix_ = {sp_.sot};
  if (whisper_is_multilingual(&ctx_) != 0) {
    // Language tokens follow sot in the order of the language table, so id 2 (German) becomes sot
    // + 3.
    prefix_.push_back(sp_.sot + 1 + state_.lang_id);
    prefix_.push_back(p_.translate ? sp_.translate : sp_.transcribe);
  }
  if (no_timestamps_) {
    prefix_.push_back(sp_.no_timestamps);
  }
  suppressed_.clear();
  if (p_.suppress_nst) {
    suppressed_ = ctx_.nst_ids;
  }
  if (p_.suppress_regex != nullptr && *p_.suppress_regex != '\0') {
    try {
      const std::regex pattern(p_.suppress_regex);
      // Only text tokens, those below eot, are tested, and the pattern must match the whole token
      // rather than a part of it. An invalid pattern is logged and the call goes on without it.
      for (std::size_t id = 0; id < static_cast<std::size_t>(sp_.eot); ++id) {
        if (std::regex_match(ctx_.vocab[id], pattern)) {
          suppressed_.push_back(static_cast<whisper_token>(id));
        }
      }
    } catch (const std::regex_error&) {
      log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: invalid suppress_regex\n");
    }
  }
  settings_.special = sp_;
  settings_.n_vocab = ctx_.header.n_vocab;
  settings_.n_audio_ctx = ctx_.header.n_audio_ctx;
  settings_.no_timestamps = no_timestamps_;
  settings_.single_segment = p_.single_segment;
  settings_.suppress_blank = p_.suppress_blank;
  settings_.tdrz_enable = p_.tdrz_enable;
  settings_.max_tokens = p_.max_tokens;
  settings_.max_initial_ts = p_.max_initial_ts;
  // The settings hold a pointer to this object's own vector, so suppressed_ must outlive their use
  // and a copied FullCall would still point at the original's list.
  settings_.suppressed = &suppressed_;
  state_.rngs.resize(static_cast<std::size_t>(kMaxDecoders));
  // Generators from 1 upwards restart from a fixed seed on each call. Generator 0 is not reseeded
  // and continues from where the state left it.
  for (int j = 1; j < kMaxDecoders; ++j) {
    state_.rngs[static_cast<std::size_t>(j)].seed(static_cast<std::uint32_t>(j));
  }
  state_.tt_begin = p_.offset_ms / 10;
  state_.tt_last = state_.tt_begin;
  state_.tt_last_tid = 0;
}

// Walks through the audio, encoding and decoding one window at a time. window returns at least 1
// frame, so the loop always advances; a remainder of 10 frames or fewer is not decoded.
void FullCall::windows(int seek_start) {
  int seek = seek_start;
  while (seek + 10 < seek_end_) {
    if (p_.progress_callback != nullptr) {
      const int progress = 100 * (seek - seek_start) / std::max(1, seek_end_ - seek_start);
      p_.progress_callback(&ctx_, &state_, progress, p_.progress_callback_user_data);
    }
    // A refusal here ends the call quietly: run still returns 0 and earlier segments stay. The
    // abort callback, by contrast, makes the call fail with a code.
    if (p_.encoder_begin_callback != nullptr &&
        !p_.encoder_begin_callback(&ctx_, &state_, p_.encoder_begin_callback_user_data)) {
      log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: encoder_begin_callback returned false - aborting\n");
      return;
    }
    if (!encode_window(ctx_, state_, seek, n_ctx_, 1)) {
      throw CallError{-6};
    }
    check_abort(-6);
    // After the first window, a remainder of 5 seconds or less is decoded without earlier text,
    // and a carried prompt is dropped as well. The prompt then consists of the prefix alone.
    if (seek > seek_start && seek_end_ - seek <= 500) {
      history_.clear();
      fixed_.clear();
    }
    seek += window(seek);
  }
  if (p_.progress_callback != nullptr) {
    p_.progress_callback(&ctx_, &state_, 100, p_.progress_callback_user_data);
  }
}

// Leaves through the exception caught in run, so the caller's code tells at which stage the abort
// was noticed.
void FullCall::check_abort(int code) {
  if (p_.abort_callback != nullptr && p_.abort_callback(p_.abort_callback_user_data)) {
    throw CallError{code};
  }
}

// Decodes one window, moving to the next temperature while the result looks poor, then stores the
// segments and history. Returns how many frames to advance.
int FullCall::window(int seek) {
  std::vector<Decoder> decoders;
  int best = 0;
  float no_speech = 0.0f;
  std::vector<whisper_token> used_history;
  for (std::size_t attempt = 0; attempt < temperatures_.size(); ++attempt) {
    const float t = temperatures_[attempt];
    used_history.clear();
    std::vector<whisper_token> prompt;
    // Earlier text is used only below temperature 0.5, so that a hotter retry is not steered by
    // it. used_history is then empty, and the next window's history starts afresh from this
    // window's tokens.
    if (p_.n_max_text_ctx > 0 && t < 0.5f && (!history_.empty() || !fixed_.empty())) {
      prompt.push_back(sp_.prev);
      prompt.insert(prompt.end(), fixed_.begin(), fixed_.end());
      const std::size_t keep = std::min(
          history_.size(), static_cast<std::size_t>(std::max(0, budget_ - 1 - static_cast<int>(fixed_.size()))));
      used_history.assign(history_.end() - static_cast<std::ptrdiff_t>(keep), history_.end());
      prompt.insert(prompt.end(), used_history.begin(), used_history.end());
    }
    // Row of the sot token within the prompt; its logits supply the no-speech probability.
    const auto sot_row = static_cast<int>(prompt.size());
    prompt.insert(prompt.end(), prefix_.begin(), prefix_.end());
    state_.last_prompt = prompt;
    const int n_dec = p_.strategy == WHISPER_SAMPLING_BEAM_SEARCH
                          ? (t > 0.0f ? std::max(1, p_.greedy.best_of) : std::max(1, p_.beam_search.beam_size))
                          : (t > 0.0f ? std::max(1, p_.greedy.best_of) : 1);
    decoders.assign(static_cast<std::size_t>(n_dec), Decoder{});
    const bool beams = p_.strategy == WHISPER_SAMPLING_BEAM_SEARCH;
    if (!use_decoders(ctx_, state_, beams ? 1 : n_dec)) {
      throw CallError{-7};
    }
    no_speech = run_prompt(prompt, sot_row, decoders, !beams);
    if (beams) {
      beam_steps(seek, t, decoders);
    } else {
      sampled_steps(seek, t, decoders);
    }
    best = rank(decoders, best);
    const Decoder& chosen = decoders[static_cast<std::size_t>(best)];
    // The last attempt is accepted whatever its quality, since there is no temperature left to
    // try.
    const bool last = attempt + 1 == temperatures_.size();
    if (last) {
      break;
    }
    if (chosen.failed) {
      continue;
    }
    // Poor confidence triggers a retry only if speech seems present. With a high no-speech
    // probability the loop stops, and the window may be dropped as silent below.
    if (chosen.avg_logprobs < p_.logprob_thold && no_speech < p_.no_speech_thold) {
      state_.timings.n_fail_p += 1;
      continue;
    }
    break;
  }
  Decoder& chosen = decoders[static_cast<std::size_t>(best)];
  const bool all_failed = std::all_of(decoders.begin(), decoders.end(), [](const Decoder& d) { return d.failed; });
  std::vector<whisper_token_data> kept = chosen.tokens;
  // If every decoder failed, all tokens are kept for the segments, though the history still takes
  // no more than result_len of them.
  if (!all_failed) {
    kept.resize(static_cast<std::size_t>(std::min<int>(chosen.result_len, static_cast<int>(kept.size()))));
  }
  // A silent window adds neither segments nor new tokens to the history, but the position still
  // advances.
  const bool silent = no_speech > p_.no_speech_thold && chosen.avg_logprobs < p_.logprob_thold;
  std::vector<whisper_token> next_history = used_history;
  if (!silent) {
    for (std::size_t i = 0; i < kept.size() && static_cast<int>(i) < chosen.result_len; ++i) {
      next_history.push_back(kept[i].id);
    }
    SegmentRules rules;
    // Without timestamps there are no marks to split the text at, so the window becomes one
    // segment.
    rules.single_segment = p_.single_segment || no_timestamps_;
    rules.print_special = p_.print_special;
    rules.token_timestamps = p_.token_timestamps;
    rules.thold_pt = p_.thold_pt;
    rules.thold_ptsum = p_.thold_ptsum;
    rules.max_len = p_.max_len;
    rules.split_on_word = p_.split_on_word;
    std::vector<Segment> made = window_segments(ctx_, state_, kept, seek, chosen.seek_delta, no_speech, rules);
    const int n_new = static_cast<int>(made.size());
    for (Segment& segment : made) {
      if (p_.print_realtime) {
        print_segment(segment);
      }
      state_.segments.push_back(std::move(segment));
    }
    // Called once per window, after its segments are stored, so the callback can find them as the
    // last n_new in the state.
    if (n_new > 0 && p_.new_segment_callback != nullptr) {
      p_.new_segment_callback(&ctx_, &state_, n_new, p_.new_segment_callback_user_data);
    }
  }
  history_ = std::move(next_history);
  // A window that ends on one closing timestamp has been heard to its end.
  const std::size_t n = kept.size();
  if (n >= 2 && kept[n - 1].id > sp_.beg && kept[n - 2].id < sp_.beg) {
    return std::max(1, std::min(seek_end_ - seek, kWindowFrames));
  }
  return std::max(1, chosen.seek_delta);
}

void FullCall::print_segment(const Segment& segment) const {
  if (!p_.print_timestamps) {
    std::printf("%s", segment.text.c_str());
  } else {
    std::printf("[%s --> %s]  %s\n", clock(segment.t0).c_str(), clock(segment.t1).c_str(), segment.text.c_str());
  }
  std::fflush(stdout);
}

// Converts ticks of 10 ms: 6150 ticks are 61500 ms and print as 00:01:01.500. Hours are not
// wrapped at 24.
std::string FullCall::clock(std::int64_t ticks) {
  const std::int64_t ms = ticks * 10;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return buffer;
}

// Decodes the prompt once for decoder 0 and hands its last logits to each decoder as the starting
// point. With copy_rows, the others also get a copy of its self-attention rows instead of decoding
// the prompt again.
float FullCall::run_prompt(const std::vector<whisper_token>& prompt, int sot_row, std::vector<Decoder>& decoders,
                           bool copy_rows) {
  std::vector<float> last;
  std::vector<float> sot_logits;
  if (!decode_tokens(ctx_, state_, 0, prompt, 0, last, sot_row, &sot_logits)) {
    throw CallError{-8};
  }
  check_abort(-8);
  // The override replaces the sot logits too. The row starts at minus infinity, so an override
  // that writes nothing yields a no-speech probability of 0.
  if (state_.logits_override) {
    sot_logits.assign(static_cast<std::size_t>(ctx_.header.n_vocab), kMinusInf);
    state_.logits_override(-1, {}, sot_logits.data());
  }
  for (std::size_t j = 0; j < decoders.size(); ++j) {
    if (copy_rows) {
      copy_self_rows(state_, 0, static_cast<int>(j));
    }
    decoders[j].logits = last;
    decoders[j].n_past = static_cast<std::int32_t>(prompt.size());
  }
  return no_speech_probability(sot_logits);
}

// Softmax value of the nosp token alone. Subtracting the maximum first keeps exp from overflowing;
// an empty row, or one banned throughout, gives 0 instead of a division by zero.
float FullCall::no_speech_probability(const std::vector<float>& row) const {
  if (row.empty() || sp_.nosp >= static_cast<int>(row.size())) {
    return 0.0f;
  }
  const float max = *std::max_element(row.begin(), row.end());
  if (max == kMinusInf) {
    return 0.0f;
  }
  double sum = 0.0;
  for (float v : row) {
    sum += std::exp(static_cast<double>(v - max));
  }
  return static_cast<float>(std::exp(static_cast<double>(row[static_cast<std::size_t>(sp_.nosp)] - max)) / sum);
}

// Scores the decoders that have not failed and returns the index of the best. If none qualifies,
// the previous attempt's index is returned, clamped because this attempt may have fewer decoders.
int FullCall::rank(std::vector<Decoder>& decoders, int previous) {
  int best = std::min(previous, static_cast<int>(decoders.size()) - 1);
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < decoders.size(); ++j) {
    Decoder& d = decoders[j];
    if (d.failed) {
      continue;
    }
    const int len = std::min(d.result_len, static_cast<int>(d.tokens.size()));
    d.sum_logprobs = 0.0;
    for (int i = 0; i < len; ++i) {
      d.sum_logprobs += d.tokens[static_cast<std::size_t>(i)].plog;
    }
    d.avg_logprobs = len > 0 ? d.sum_logprobs / len : 0.0;
    d.score = d.avg_logprobs;
    // With a penalty the sum is divided by ((5 + len) / 6) to that power, in place of the plain
    // average. For 7 tokens, sum -6 and penalty 1, the divisor is 2 and the score -3.
    if (p_.length_penalty > 0.0f && len > 0) {
      d.score = d.sum_logprobs / std::pow((5.0 + len) / 6.0, static_cast<double>(p_.length_penalty));
    }
    d.entropy = token_entropy(d.tokens, len);
    // Short results are not judged by entropy because theirs is low by nature: 8 tokens cannot
    // exceed ln 8, about 2.08. A decoder rejected here counts as failed and is out of the choice.
    if (len > 32 && d.entropy < p_.entropy_thold) {
      d.failed = true;
      state_.timings.n_fail_h += 1;
      continue;
    }
    if (d.score > best_score) {
      best_score = d.score;
      best = static_cast<int>(j);
    }
  }
  return best;
}

// Outer boundary of a call: exceptions become return codes here, -7 for exhausted memory and -9
// for the rest, so none reaches the caller.
int full_with_state(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, const float* samples,
                    int n_samples) {
  // The call's abort callback reaches the graphs while they run, and leaves with the call.
  struct AbortScope {
    whisper_context& ctx;
    whisper_state& state;
    ~AbortScope() { set_backend_abort(ctx, state, nullptr, nullptr); }
  };
  try {
    set_backend_abort(ctx, state, params.abort_callback, params.abort_callback_user_data);
    // Declared before call, so it is destroyed after it: the callback stays installed for as long
    // as the call object exists and is removed on return and on exceptions alike.
    const AbortScope scope{ctx, state};
    FullCall call(ctx, state, params);
    return call.run(samples, n_samples);
  } catch (const std::bad_alloc&) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: out of memory\n");
    return -7;
  } catch (...) {
    log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: decoding failed\n");
    return -9;
  }
}

}  // namespace whisper_compat
