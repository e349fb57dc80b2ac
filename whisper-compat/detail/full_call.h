#pragma once
// One whisper_full call on one state: its settings, the prompt history, the windows, and the
// decoders of each attempt (greedy, sampled or beam) with their bookkeeping. full.cpp holds the
// call and its windows, decoders.cpp the decoders' steps.

#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/logit_filters.h"
#include "whisper-compat/detail/network.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace whisper_compat {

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

std::int64_t call_clock_us();

class FullCall {
 public:
  FullCall(whisper_context& ctx, whisper_state& state, const whisper_full_params& params)
      : ctx_(ctx), state_(state), p_(params), sp_(ctx.special) {}

  int run(const float* samples, int n_samples);

 private:
  // 1 to go on decoding; otherwise the call's result.
  int choose_language();

  // Temperatures, prompt history, task prefix, suppressed ids and the filter settings of the call.
  void prepare();

  std::mt19937& rng(int j) { return j == 0 ? state_.rng0 : state_.rngs[static_cast<std::size_t>(j)]; }

  // Encodes and decodes window after window until the end of the span.
  void windows(int seek_start);

  void check_abort(int code);

  // One window: attempts until one is accepted, then its segments and history. Answers the advance.
  int window(int seek);

  void print_segment(const Segment& segment) const;

  static std::string clock(std::int64_t ticks);

  // Decodes the prompt on the first cache and hands its state to every decoder, with a copy of its
  // rows into each decoder's own cache when `copy_rows` (beams read them from the first cache).
  // Answers the no-speech probability at the start-of-transcript position.
  float run_prompt(const std::vector<whisper_token>& prompt, int sot_row, std::vector<Decoder>& decoders,
                   bool copy_rows);

  float no_speech_probability(const std::vector<float>& row) const;

  int max_steps() const { return std::max(1, ctx_.header.n_text_ctx / 2 - 4); }

  // The row a decoder samples from: the network's, or the test's.
  void scored_logits(int j, Decoder& d);

  void filter(Decoder& d, float t, std::vector<float>& logprobs, std::vector<float>& probs);

  // Bookkeeping of a decoder after its token of step i.
  void after_token(Decoder& d, int i, int seek);

  // Feeds the decoder's last token through its cache for the next row of logits.
  void advance(int j, Decoder& d);

  // One attempt's steps with independent decoders: argmax at temperature 0, else a draw each.
  void sampled_steps(int seek, float t, std::vector<Decoder>& decoders);

  struct Candidate {
    int decoder = 0;
    whisper_token_data token{};
    double sum_logprobs = 0.0;
  };

  // Whether the beam search may stop: every beam ended, or enough of them for the patience.
  bool beam_done(const std::vector<Decoder>& decoders) const;

  // One attempt's steps with beams that share the best candidates of all of them.
  void beam_steps(int seek, float t, std::vector<Decoder>& decoders);

  // Feeds the last tokens of the moved beams through the network in one pass, their rows first
  // moved to the beams' new slots.
  void advance_beams(const std::vector<std::pair<int, int>>& moves, int i, int seek, std::vector<Decoder>& decoders,
                     std::vector<int>& slots);

  // Scores every decoder that did not fail; answers the best (or `previous` when none qualifies).
  int rank(std::vector<Decoder>& decoders, int previous);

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

}  // namespace whisper_compat
