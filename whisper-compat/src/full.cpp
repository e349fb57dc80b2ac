// whisper_full and its relatives: preparation, windows, decoding attempts at rising temperatures
// with greedy, sampled or beam decoders, the quality checks, segments and the prompt history.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/logit_filters.h"
#include "whisper-compat/detail/network.h"
#include "whisper-compat/detail/segments.h"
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

constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

struct Decoder {
  std::vector<whisper_token_data> tokens;
  std::vector<float> logits;  // raw row for the next step
  double sum_logprobs = 0.0;
  double avg_logprobs = 0.0;
  double entropy = 0.0;
  double score = 0.0;
  int seek_delta = kWindowFrames;
  bool has_ts = false;
  int result_len = 0;
  bool failed = false;
  bool completed = false;
  std::int32_t n_past = 0;
};

struct CallError {
  int code = 0;
};

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

class FullCall {
 public:
  FullCall(whisper_context& ctx, whisper_state& state, const whisper_full_params& params)
      : ctx_(ctx), state_(state), p_(params), sp_(ctx.special) {}

  int run(const float* samples, int n_samples) {
    state_.segments.clear();
    state_.timings.n_fail_p = 0;
    state_.timings.n_fail_h = 0;
    set_threads(state_, p_.n_threads);
    if (n_samples > 0 && !compute_mel(ctx_, state_, samples, n_samples, p_.n_threads)) {
      return -2;
    }
    const int seek_start = p_.offset_ms / 10;
    seek_end_ = p_.duration_ms == 0 ? state_.n_len_org : seek_start + p_.duration_ms / 10;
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
    n_decoders_ = p_.strategy == WHISPER_SAMPLING_GREEDY ? p_.greedy.best_of
                                                         : std::max(p_.greedy.best_of, p_.beam_search.beam_size);
    n_decoders_ = std::max(1, n_decoders_);
    if (n_decoders_ > kMaxDecoders) {
      log_message(GGML_LOG_LEVEL_ERROR, "whisper_full_with_state: too many decoders requested (%d, max = %d)\n",
                  n_decoders_, kMaxDecoders);
      return -4;
    }
    prepare();
    try {
      windows(seek_start);
    } catch (const CallError& error) {
      return error.code;
    }
    return 0;
  }

 private:
  // 1 to go on decoding; otherwise the call's result.
  int choose_language() {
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

  void prepare() {
    no_timestamps_ = p_.no_timestamps;
    if (ctx_.header.n_text_layer == 2 && ctx_.header.n_vocab != 51866 && !no_timestamps_) {
      log_message(GGML_LOG_LEVEL_WARN,
                  "whisper_full_with_state: disabling timestamps for a model with two decoder layers\n");
      no_timestamps_ = true;
    }
    temperatures_.clear();
    if (p_.temperature_inc > 0.0f) {
      for (float t = p_.temperature; t < 1.0f + 1e-6f; t += p_.temperature_inc) {
        temperatures_.push_back(t);
      }
    } else {
      temperatures_.push_back(p_.temperature);
    }
    budget_ = std::min(p_.n_max_text_ctx, ctx_.header.n_text_ctx / 2);
    if (p_.no_context) {
      history_.clear();
      fixed_.clear();
    }
    std::vector<whisper_token> initial;
    if (p_.prompt_tokens != nullptr && p_.prompt_n_tokens > 0) {
      initial.assign(p_.prompt_tokens, p_.prompt_tokens + p_.prompt_n_tokens);
    } else if (p_.initial_prompt != nullptr) {
      const int needed = whisper_token_count(&ctx_, p_.initial_prompt);
      initial.resize(static_cast<std::size_t>(std::max(needed, 0)));
      const int got = whisper_tokenize(&ctx_, p_.initial_prompt, initial.data(), needed);
      initial.resize(static_cast<std::size_t>(std::max(got, 0)));
    }
    if (p_.carry_initial_prompt) {
      const std::size_t keep = std::min(initial.size(), static_cast<std::size_t>(std::max(budget_ - 1, 0)));
      fixed_.assign(initial.end() - static_cast<std::ptrdiff_t>(keep), initial.end());
    } else {
      history_.insert(history_.begin(), initial.begin(), initial.end());
    }
    prefix_ = {sp_.sot};
    if (whisper_is_multilingual(&ctx_) != 0) {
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
    settings_.suppressed = &suppressed_;
    state_.rngs.resize(static_cast<std::size_t>(kMaxDecoders));
    for (int j = 1; j < kMaxDecoders; ++j) {
      state_.rngs[static_cast<std::size_t>(j)].seed(static_cast<std::uint32_t>(j));
    }
    state_.tt_begin = p_.offset_ms / 10;
    state_.tt_last = state_.tt_begin;
    state_.tt_last_tid = 0;
  }

  std::mt19937& rng(int j) { return j == 0 ? state_.rng0 : state_.rngs[static_cast<std::size_t>(j)]; }

  void windows(int seek_start) {
    int seek = seek_start;
    while (seek + 10 < seek_end_) {
      if (p_.progress_callback != nullptr) {
        const int progress = 100 * (seek - seek_start) / std::max(1, seek_end_ - seek_start);
        p_.progress_callback(&ctx_, &state_, progress, p_.progress_callback_user_data);
      }
      if (p_.encoder_begin_callback != nullptr &&
          !p_.encoder_begin_callback(&ctx_, &state_, p_.encoder_begin_callback_user_data)) {
        log_message(GGML_LOG_LEVEL_ERROR,
                    "whisper_full_with_state: encoder_begin_callback returned false - aborting\n");
        return;
      }
      if (!encode_window(ctx_, state_, seek, n_ctx_, n_decoders_)) {
        throw CallError{-6};
      }
      check_abort(-6);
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

  void check_abort(int code) {
    if (p_.abort_callback != nullptr && p_.abort_callback(p_.abort_callback_user_data)) {
      throw CallError{code};
    }
  }

  // One window: attempts until one is accepted, then its segments and history. Answers the advance.
  int window(int seek) {
    std::vector<Decoder> decoders;
    int best = 0;
    float no_speech = 0.0f;
    std::vector<whisper_token> used_history;
    for (std::size_t attempt = 0; attempt < temperatures_.size(); ++attempt) {
      const float t = temperatures_[attempt];
      used_history.clear();
      std::vector<whisper_token> prompt;
      if (p_.n_max_text_ctx > 0 && t < 0.5f && (!history_.empty() || !fixed_.empty())) {
        prompt.push_back(sp_.prev);
        prompt.insert(prompt.end(), fixed_.begin(), fixed_.end());
        const std::size_t keep = std::min(
            history_.size(), static_cast<std::size_t>(std::max(0, budget_ - 1 - static_cast<int>(fixed_.size()))));
        used_history.assign(history_.end() - static_cast<std::ptrdiff_t>(keep), history_.end());
        prompt.insert(prompt.end(), used_history.begin(), used_history.end());
      }
      const auto sot_row = static_cast<int>(prompt.size());
      prompt.insert(prompt.end(), prefix_.begin(), prefix_.end());
      state_.last_prompt = prompt;
      const int n_dec = p_.strategy == WHISPER_SAMPLING_BEAM_SEARCH
                            ? (t > 0.0f ? std::max(1, p_.greedy.best_of) : std::max(1, p_.beam_search.beam_size))
                            : (t > 0.0f ? std::max(1, p_.greedy.best_of) : 1);
      decoders.assign(static_cast<std::size_t>(n_dec), Decoder{});
      no_speech = run_prompt(prompt, sot_row, decoders);
      if (p_.strategy == WHISPER_SAMPLING_BEAM_SEARCH) {
        beam_steps(seek, t, decoders);
      } else {
        sampled_steps(seek, t, decoders);
      }
      best = rank(decoders, best);
      const Decoder& chosen = decoders[static_cast<std::size_t>(best)];
      const bool last = attempt + 1 == temperatures_.size();
      if (last) {
        break;
      }
      if (chosen.failed) {
        continue;
      }
      if (chosen.avg_logprobs < p_.logprob_thold && no_speech < p_.no_speech_thold) {
        state_.timings.n_fail_p += 1;
        continue;
      }
      break;
    }
    Decoder& chosen = decoders[static_cast<std::size_t>(best)];
    const bool all_failed = std::all_of(decoders.begin(), decoders.end(), [](const Decoder& d) { return d.failed; });
    std::vector<whisper_token_data> kept = chosen.tokens;
    if (!all_failed) {
      kept.resize(static_cast<std::size_t>(std::min<int>(chosen.result_len, static_cast<int>(kept.size()))));
    }
    const bool silent = no_speech > p_.no_speech_thold && chosen.avg_logprobs < p_.logprob_thold;
    std::vector<whisper_token> next_history = used_history;
    if (!silent) {
      for (std::size_t i = 0; i < kept.size() && static_cast<int>(i) < chosen.result_len; ++i) {
        next_history.push_back(kept[i].id);
      }
      SegmentRules rules;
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

  void print_segment(const Segment& segment) const {
    if (!p_.print_timestamps) {
      std::printf("%s", segment.text.c_str());
    } else {
      std::printf("[%s --> %s]  %s\n", clock(segment.t0).c_str(), clock(segment.t1).c_str(), segment.text.c_str());
    }
    std::fflush(stdout);
  }

  static std::string clock(std::int64_t ticks) {
    const std::int64_t ms = ticks * 10;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return buffer;
  }

  // Decodes the prompt on the first cache and hands its state to every decoder. Answers the
  // no-speech probability at the start-of-transcript position.
  float run_prompt(const std::vector<whisper_token>& prompt, int sot_row, std::vector<Decoder>& decoders) {
    std::vector<float> last;
    std::vector<float> sot_logits;
    if (!decode_tokens(ctx_, state_, 0, prompt, 0, last, sot_row, &sot_logits)) {
      throw CallError{-8};
    }
    check_abort(-8);
    if (state_.logits_override) {
      sot_logits.assign(static_cast<std::size_t>(ctx_.header.n_vocab), kMinusInf);
      state_.logits_override(-1, {}, sot_logits.data());
    }
    for (std::size_t j = 0; j < decoders.size(); ++j) {
      copy_self_rows(state_, 0, static_cast<int>(j));
      decoders[j].logits = last;
      decoders[j].n_past = static_cast<std::int32_t>(prompt.size());
    }
    return no_speech_probability(sot_logits);
  }

  float no_speech_probability(const std::vector<float>& row) const {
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

  int max_steps() const { return std::max(1, ctx_.header.n_text_ctx / 2 - 4); }

  // The row a decoder samples from: the network's, or the test's.
  void scored_logits(int j, Decoder& d) {
    if (state_.logits_override) {
      std::vector<whisper_token> ids;
      for (const whisper_token_data& t : d.tokens) {
        ids.push_back(t.id);
      }
      d.logits.assign(static_cast<std::size_t>(ctx_.header.n_vocab), kMinusInf);
      state_.logits_override(j, ids, d.logits.data());
    }
  }

  void filter(Decoder& d, float t, std::vector<float>& logprobs, std::vector<float>& probs) {
    std::vector<float> logits = d.logits;
    UserFilter user;
    if (p_.logits_filter_callback != nullptr) {
      user = [this](const std::vector<whisper_token_data>& tokens, float* row) {
        p_.logits_filter_callback(&ctx_, &state_, tokens.data(), static_cast<int>(tokens.size()), row,
                                  p_.logits_filter_callback_user_data);
      };
    }
    filter_logits(settings_, DecoderView{&d.tokens, d.has_ts, d.seek_delta}, t, user, logits, logprobs, probs);
  }

  // Bookkeeping of a decoder after its token of step i.
  void after_token(Decoder& d, int i, int seek) {
    const whisper_token_data& token = d.tokens.back();
    if (token.id > sp_.beg) {
      const int next = 2 * (token.id - sp_.beg);
      if (d.has_ts && d.seek_delta > next && d.result_len < i) {
        d.failed = true;
        return;
      }
      d.seek_delta = next;
      d.result_len = i + 1;
      d.has_ts = true;
    }
    const bool end_reached = d.has_ts && seek + d.seek_delta + 10 >= seek_end_;
    const bool max_reached = p_.max_tokens > 0 && i + 1 >= p_.max_tokens && !no_timestamps_ && !p_.single_segment;
    if (token.id == sp_.eot || max_reached || end_reached) {
      if (p_.single_segment || no_timestamps_) {
        d.result_len = i + 1;
        d.seek_delta = kWindowFrames;
      } else if (d.result_len == 0) {
        if (seek + d.seek_delta + 10 >= seek_end_) {
          d.result_len = i + 1;
        } else {
          d.failed = true;
          return;
        }
      }
      d.completed = true;
      return;
    }
    if (i == max_steps() - 1) {
      if (d.result_len == 0 || d.seek_delta < kWindowFrames / 2) {
        d.failed = true;
      } else {
        d.completed = true;
      }
    }
  }

  void advance(int j, Decoder& d) {
    if (state_.logits_override) {
      d.n_past += 1;
      return;
    }
    if (d.n_past + 1 > ctx_.header.n_text_ctx) {
      d.completed = true;
      return;
    }
    if (!decode_tokens(ctx_, state_, j, {d.tokens.back().id}, d.n_past, d.logits)) {
      throw CallError{-9};
    }
    d.n_past += 1;
  }

  void sampled_steps(int seek, float t, std::vector<Decoder>& decoders) {
    std::vector<float> logprobs;
    std::vector<float> probs;
    for (int i = 0; i < max_steps(); ++i) {
      bool any = false;
      for (std::size_t j = 0; j < decoders.size(); ++j) {
        Decoder& d = decoders[j];
        if (d.completed || d.failed) {
          continue;
        }
        scored_logits(static_cast<int>(j), d);
        const std::int64_t start = now_us();
        filter(d, t, logprobs, probs);
        whisper_token id = 0;
        if (std::none_of(probs.begin(), probs.end(), [](float v) { return v > 0.0f; })) {
          d.failed = true;  // every id was filtered out: nothing can follow
          continue;
        }
        if (t <= 0.0f) {
          id = static_cast<whisper_token>(std::max_element(probs.begin(), probs.end()) - probs.begin());
        } else {
          std::discrete_distribution<int> draw(probs.begin(), probs.end());
          id = draw(rng(static_cast<int>(j)));
        }
        d.tokens.push_back(token_data(sp_, logprobs, probs, id, 0));
        d.sum_logprobs += d.tokens.back().plog;
        state_.timings.sample_us += now_us() - start;
        state_.timings.n_sample += 1;
        after_token(d, i, seek);
        if (!d.completed && !d.failed) {
          advance(static_cast<int>(j), d);
          any = true;
        }
      }
      if (any) {
        check_abort(-9);
      }
      if (std::all_of(decoders.begin(), decoders.end(), [](const Decoder& d) { return d.completed || d.failed; })) {
        return;
      }
    }
  }

  struct Candidate {
    int decoder = 0;
    whisper_token_data token{};
    double sum_logprobs = 0.0;
  };

  bool beam_done(const std::vector<Decoder>& decoders) const {
    int completed = 0;
    int done = 0;
    for (const Decoder& d : decoders) {
      completed += d.completed && !d.failed ? 1 : 0;
      done += d.completed || d.failed ? 1 : 0;
    }
    if (done == static_cast<int>(decoders.size())) {
      return true;
    }
    if (p_.beam_search.patience > 0.0f) {
      const int wanted = static_cast<int>(
          std::ceil(static_cast<double>(std::max(1, p_.beam_search.beam_size)) * p_.beam_search.patience));
      return completed >= std::max(1, wanted);
    }
    return false;
  }

  void beam_steps(int seek, float t, std::vector<Decoder>& decoders) {
    const int beam_size = std::max(1, p_.beam_search.beam_size);
    std::vector<float> logprobs;
    std::vector<float> probs;
    for (int i = 0; i < max_steps(); ++i) {
      std::vector<Candidate> pool;
      for (std::size_t j = 0; j < decoders.size(); ++j) {
        Decoder& d = decoders[j];
        if (d.completed || d.failed) {
          continue;
        }
        scored_logits(static_cast<int>(j), d);
        filter(d, t, logprobs, probs);
        if (std::none_of(probs.begin(), probs.end(), [](float v) { return v > 0.0f; })) {
          d.failed = true;
          continue;
        }
        std::vector<whisper_token> picks;
        if (t <= 0.0f) {
          std::vector<whisper_token> order(probs.size());
          std::iota(order.begin(), order.end(), 0);
          const auto k = std::min<std::size_t>(static_cast<std::size_t>(beam_size), order.size());
          std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                            [&](whisper_token a, whisper_token b) {
                              const float pa = logprobs[static_cast<std::size_t>(a)];
                              const float pb = logprobs[static_cast<std::size_t>(b)];
                              return pa > pb || (pa == pb && a < b);
                            });
          picks.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
          std::discrete_distribution<int> draw(probs.begin(), probs.end());
          for (int b = 0; b < beam_size; ++b) {
            picks.push_back(draw(rng(static_cast<int>(j))));
          }
        }
        for (whisper_token id : picks) {
          const whisper_token_data data = token_data(sp_, logprobs, probs, id, sp_.beg);
          if (data.plog == kMinusInf) {
            continue;
          }
          pool.push_back(Candidate{static_cast<int>(j), data, d.sum_logprobs + data.plog});
        }
      }
      if (pool.empty()) {
        for (Decoder& d : decoders) {
          if (!d.completed && !d.failed) {
            d.failed = true;
          }
        }
        return;
      }
      std::stable_sort(pool.begin(), pool.end(),
                       [](const Candidate& a, const Candidate& b) { return a.sum_logprobs > b.sum_logprobs; });
      // Live decoders take the best candidates in turn, each distinct sequence once.
      const std::vector<Decoder> before = decoders;
      std::map<int, SelfRows> sources;
      std::vector<std::vector<whisper_token>> taken;
      std::size_t next = 0;
      std::vector<std::pair<int, int>> moves;  // (target, source)
      for (std::size_t j = 0; j < decoders.size(); ++j) {
        if (before[j].completed || before[j].failed) {
          continue;
        }
        const Candidate* pick = nullptr;
        for (std::size_t tries = 0; tries < pool.size(); ++tries) {
          const Candidate& c = pool[next % pool.size()];
          ++next;
          std::vector<whisper_token> seq;
          for (const whisper_token_data& tok : before[static_cast<std::size_t>(c.decoder)].tokens) {
            seq.push_back(tok.id);
          }
          seq.push_back(c.token.id);
          if (std::find(taken.begin(), taken.end(), seq) != taken.end()) {
            continue;
          }
          taken.push_back(seq);
          pick = &c;
          break;
        }
        if (pick == nullptr) {
          pick = &pool[(next++) % pool.size()];
        }
        Decoder& d = decoders[j];
        d = before[static_cast<std::size_t>(pick->decoder)];
        d.tokens.push_back(pick->token);
        d.sum_logprobs = pick->sum_logprobs;
        moves.emplace_back(static_cast<int>(j), pick->decoder);
      }
      if (!state_.logits_override) {
        for (const auto& [target, source] : moves) {
          if (target != source && !sources.contains(source)) {
            sources.emplace(source, read_self_rows(state_, source));
          }
        }
        for (const auto& [target, source] : moves) {
          if (target != source) {
            write_self_rows(state_, target, sources.at(source));
          }
        }
      }
      for (const auto& [target, source] : moves) {
        Decoder& d = decoders[static_cast<std::size_t>(target)];
        after_token(d, i, seek);
        if (!d.completed && !d.failed) {
          advance(target, d);
        }
      }
      check_abort(-9);
      if (beam_done(decoders)) {
        for (Decoder& d : decoders) {
          if (!d.completed && !d.failed) {
            d.failed = true;  // an unfinished beam does not compete once enough have finished
          }
        }
        return;
      }
    }
  }

  // Scores every decoder that did not fail; answers the best (or `previous` when none qualifies).
  int rank(std::vector<Decoder>& decoders, int previous) {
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
      if (p_.length_penalty > 0.0f && len > 0) {
        d.score = d.sum_logprobs / std::pow((5.0 + len) / 6.0, static_cast<double>(p_.length_penalty));
      }
      d.entropy = token_entropy(d.tokens, len);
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

  whisper_context& ctx_;
  whisper_state& state_;
  whisper_full_params p_;
  const SpecialTokens& sp_;
  FilterSettings settings_;
  std::vector<whisper_token> suppressed_;
  std::vector<whisper_token> prefix_;
  std::vector<whisper_token>& history_ = state_.history;
  std::vector<whisper_token>& fixed_ = state_.fixed_prompt;
  std::vector<float> temperatures_;
  int seek_end_ = 0;
  int n_ctx_ = 0;
  int n_decoders_ = 1;
  int budget_ = 0;
  bool no_timestamps_ = false;
};

}  // namespace

int full_with_state(whisper_context& ctx, whisper_state& state, const whisper_full_params& params, const float* samples,
                    int n_samples) {
  try {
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
