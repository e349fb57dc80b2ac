/*
 * Turns one decoder's raw logits into log probabilities and probabilities after striking out
 * tokens that may not come next. filter_logits works in place: it applies the temperature, sets
 * banned entries to minus infinity, normalises, and may then ban all text in favour of timestamps.
 * That marker passes through log_softmax and ends as probability 0. token_data reads the finished
 * arrays for a chosen id, so it must run after filter_logits for the same step.
 */
#include "whisper-compat/detail/logit_filters.h"

#include <algorithm>
#include <cmath>

namespace whisper_compat {
namespace {

// Clamping makes ids outside the vocabulary harmless: banning -1 gives the empty range 0 to 0.
void ban_range(std::vector<float>& logits, int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(logits.size()));
  for (int i = from; i < to; ++i) {
    logits[static_cast<std::size_t>(i)] = kMinusInf;
  }
}

void ban(std::vector<float>& logits, int id) { ban_range(logits, id, id + 1); }

// Subtracting the maximum keeps exp from overflowing. If everything is banned, the result is minus
// infinity throughout rather than NaN.
void log_softmax(const std::vector<float>& logits, std::vector<float>& logprobs) {
  float max = kMinusInf;
  for (float v : logits) {
    max = std::max(max, v);
  }
  logprobs.resize(logits.size());
  if (max == kMinusInf) {
    std::fill(logprobs.begin(), logprobs.end(), kMinusInf);
    return;
  }
  double sum = 0.0;
  for (float v : logits) {
    if (v != kMinusInf) {
      sum += std::exp(static_cast<double>(v - max));
    }
  }
  const auto log_sum = static_cast<float>(std::log(sum));
  for (std::size_t i = 0; i < logits.size(); ++i) {
    logprobs[i] = logits[i] == kMinusInf ? kMinusInf : logits[i] - max - log_sum;
  }
}

}  // namespace

void filter_logits(const FilterSettings& s, const DecoderView& decoder, float temperature,
                   const UserFilter& user_filter, std::vector<float>& logits, std::vector<float>& logprobs,
                   std::vector<float>& probs) {
  const SpecialTokens& sp = s.special;
  const std::vector<whisper_token_data>& tokens = *decoder.tokens;
  const int n_vocab = static_cast<int>(logits.size());
  if (temperature > 0.0f) {
    for (float& v : logits) {
      v /= temperature;
    }
  }
  if (s.suppress_blank && tokens.empty()) {
    ban(logits, sp.eot);
    ban(logits, 220);
  }
  ban(logits, sp.no_timestamps);
  if (s.no_timestamps) {
    ban_range(logits, sp.beg, n_vocab);
  }
  // At the limit text is banned but eot and timestamps remain, so the segment can still be closed.
  if (s.max_tokens > 0 && !s.no_timestamps && !s.single_segment && static_cast<int>(tokens.size()) >= s.max_tokens) {
    ban_range(logits, 0, sp.eot);
  }
  ban(logits, sp.sot);
  ban(logits, sp.nosp);
  ban(logits, sp.translate);
  ban(logits, sp.transcribe);
  ban(logits, sp.prev);
  ban_range(logits, sp.sot + 1, sp.sot + 1 + kLanguageCount);
  if (!s.tdrz_enable) {
    ban(logits, sp.solm);
  }
  // Runs after the fixed bans and before the rules below, so a user filter can lift the former but
  // not the latter.
  if (user_filter) {
    user_filter(tokens, logits.data());
  }
  if (s.suppressed != nullptr) {
    for (whisper_token id : *s.suppressed) {
      ban(logits, id);
    }
  }
  // Timestamps come in pairs. After a pair, or a single opening one, no further timestamp may
  // follow; after text and one timestamp, only another timestamp or eot may.
  if (!tokens.empty() && tokens.back().id >= sp.beg) {
    const bool paired = tokens.size() < 2 || tokens[tokens.size() - 2].id >= sp.beg;
    if (paired) {
      ban_range(logits, sp.beg, n_vocab);
    } else {
      ban_range(logits, 0, sp.eot);
    }
  }
  // With n_audio_ctx 1500 a timestamp step is 0.02 s, so a limit of 1.0 s allows beg to beg + 50.
  if (tokens.empty() && s.max_initial_ts > 0.0f) {
    const float precision = 30.0f / static_cast<float>(s.n_audio_ctx);
    const int last_allowed = sp.beg + static_cast<int>(std::round(s.max_initial_ts / precision));
    ban_range(logits, last_allowed + 1, n_vocab);
  }
  // seek_delta counts 10 ms frames and timestamps 20 ms steps: 300 bans everything before beg +
  // 150, so time cannot run backwards.
  if (decoder.has_ts) {
    ban_range(logits, sp.beg, sp.beg + decoder.seek_delta / 2);
  }
  log_softmax(logits, logprobs);
  // A timestamp wins when all of them together are likelier than the best text token.
  if (sp.beg < n_vocab) {
    float max_ts = kMinusInf;
    for (int i = sp.beg; i < n_vocab; ++i) {
      max_ts = std::max(max_ts, logprobs[static_cast<std::size_t>(i)]);
    }
    float max_text = kMinusInf;
    for (int i = 0; i < sp.beg; ++i) {
      max_text = std::max(max_text, logprobs[static_cast<std::size_t>(i)]);
    }
    if (max_ts != kMinusInf) {
      double sum = 0.0;
      for (int i = sp.beg; i < n_vocab; ++i) {
        const float v = logprobs[static_cast<std::size_t>(i)];
        if (v != kMinusInf) {
          sum += std::exp(static_cast<double>(v - max_ts));
        }
      }
      const auto ts_mass = static_cast<float>(std::log(sum)) + max_ts;
      // Ten timestamps at 0.05 each total 0.5 and beat a text token at 0.4. The remaining values
      // are not normalised again.
      if (ts_mass > max_text) {
        ban_range(logits, 0, sp.beg);
        ban_range(logprobs, 0, sp.beg);
      }
    }
  }
  probs.resize(logprobs.size());
  for (std::size_t i = 0; i < logprobs.size(); ++i) {
    probs[i] = logprobs[i] == kMinusInf ? 0.0f : std::exp(logprobs[i]);
  }
}

// pt is the best timestamp's share of all timestamp probability, ptsum the total. If none has any,
// tid stays initial_tid and the small constant avoids 0 / 0.
whisper_token_data token_data(const SpecialTokens& special, const std::vector<float>& logprobs,
                              const std::vector<float>& probs, whisper_token id, whisper_token initial_tid) {
  whisper_token_data d{};
  d.id = id;
  d.tid = initial_tid;
  d.p = probs[static_cast<std::size_t>(id)];
  d.plog = logprobs[static_cast<std::size_t>(id)];
  d.t0 = -1;
  d.t1 = -1;
  d.t_dtw = -1;
  double sum = 0.0;
  float best = 0.0f;
  for (std::size_t i = static_cast<std::size_t>(std::max(special.beg, 0)); i < probs.size(); ++i) {
    sum += probs[i];
    if (probs[i] > best) {
      best = probs[i];
      d.tid = static_cast<whisper_token>(i);
    }
  }
  d.pt = static_cast<float>(best / (sum + 1e-10));
  d.ptsum = static_cast<float>(sum);
  if (id >= special.beg) {
    d.tid = id;
    d.pt = d.p;
  }
  return d;
}

}  // namespace whisper_compat
