#pragma once
// The chain that turns one decoder's raw logits into the distribution a token is drawn from:
// temperature, the suppression rules, the user's filter, the timestamp rules, the log-softmax and
// the forced-timestamp rule, in that order. Pure host code over one row.

#include "whisper-compat/detail/context.h"

#include <functional>
#include <limits>
#include <vector>

namespace whisper_compat {

// The logit of a token that may not be drawn.
inline constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

struct FilterSettings {
  SpecialTokens special;
  int n_vocab = 0;
  int n_audio_ctx = 1500;  // the model's, for the first-timestamp limit
  bool no_timestamps = false;
  bool single_segment = false;
  bool suppress_blank = true;
  bool tdrz_enable = false;
  int max_tokens = 0;
  float max_initial_ts = 1.0f;
  const std::vector<whisper_token>* suppressed = nullptr;  // non-speech and pattern matches
};

// What the chain needs of the decoder it filters for.
struct DecoderView {
  const std::vector<whisper_token_data>* tokens = nullptr;  // sampled in this window
  bool has_ts = false;
  int seek_delta = 0;
};

// Called between the fixed suppressions and the timestamp rules with the row of logits.
using UserFilter = std::function<void(const std::vector<whisper_token_data>& tokens, float* logits)>;

// `logits` holds the raw row on entry and the filtered logits on return; `logprobs` and `probs`
// receive the distribution.
void filter_logits(const FilterSettings& settings, const DecoderView& decoder, float temperature,
                   const UserFilter& user_filter, std::vector<float>& logits, std::vector<float>& logprobs,
                   std::vector<float>& probs);

// The token data of choosing `id` from the distribution: p, plog and the timestamp figures.
whisper_token_data token_data(const SpecialTokens& special, const std::vector<float>& logprobs,
                              const std::vector<float>& probs, whisper_token id, whisper_token initial_tid);

}  // namespace whisper_compat
