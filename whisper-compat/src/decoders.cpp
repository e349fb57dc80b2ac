// The decoders' steps: the scored row, the filter chain, the bookkeeping after each token, and
// the greedy, sampled and beam loops of one attempt.

#include "whisper-compat/detail/full_call.h"

#include "whisper-compat/detail/beam_pass.h"
#include "whisper-compat/detail/beam_slots.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace whisper_compat {

// Runs one decoding attempt: at each step a live decoder's row of logits is scored, filtered into
// probabilities and turned into a token, and after_token then decides whether that decoder goes
// on, completes or fails. sampled_steps treats the decoders independently and advance feeds each
// chosen token back to the model. beam_steps instead pools the candidates of all live decoders,
// deals the best ones out, and has advance_beams feed them in a shared pass. The row used at one
// step is the output of the previous step's decoding, so it must be in place before the first
// step, unless state_.logits_override builds it from the tokens so far.
void FullCall::scored_logits(int j, Decoder& d) {
  if (state_.logits_override) {
    std::vector<whisper_token> ids;
    for (const whisper_token_data& t : d.tokens) {
      ids.push_back(t.id);
    }
    d.logits.assign(static_cast<std::size_t>(ctx_.header.n_vocab), kMinusInf);
    state_.logits_override(j, ids, d.logits.data());
  }
}

void FullCall::filter(Decoder& d, float t, std::vector<float>& logprobs, std::vector<float>& probs) {
  // The filters work on a copy, so the decoder's own row stays as it was scored.
  std::vector<float> logits = d.logits;
  UserFilter user;
  if (p_.logits_filter_callback != nullptr) {
    // The callback gets the C context and state, so the lambda captures this and must not outlive
    // the call.
    user = [this](const std::vector<whisper_token_data>& tokens, float* row) {
      p_.logits_filter_callback(&ctx_, &state_, tokens.data(), static_cast<int>(tokens.size()), row,
                                p_.logits_filter_callback_user_data);
    };
  }
  filter_logits(settings_, DecoderView{&d.tokens, d.has_ts, d.seek_delta}, t, user, logits, logprobs, probs);
}

// Updates the decoder for the token just pushed at step i. result_len is the number of steps worth
// keeping and seek_delta how far the window may move on; both follow the last accepted timestamp.
void FullCall::after_token(Decoder& d, int i, int seek) {
  const whisper_token_data& token = d.tokens.back();
  if (token.id > sp_.beg) {
    // One timestamp id is worth two frames: sp_.beg + 100 gives 200. The strict comparison above
    // means sp_.beg itself moves nothing.
    const int next = 2 * (token.id - sp_.beg);
    // A timestamp going backwards fails the decoder, except directly after another one. If step 4
    // set result_len to 5, a lower timestamp passes at step 5 (5 < 5 is false) but fails at step
    // 6.
    if (d.has_ts && d.seek_delta > next && d.result_len < i) {
      d.failed = true;
      return;
    }
    d.seek_delta = next;
    d.result_len = i + 1;
    d.has_ts = true;
  }
  // Ten frames of slack count as the end: seek 2000 with seek_delta 990 already reaches a
  // seek_end_ of 3000.
  const bool end_reached = d.has_ts && seek + d.seek_delta + 10 >= seek_end_;
  // Counted by step in every mode; with timestamps on the filters leave only a timestamp or the
  // end at this step, so the segment closes on it.
  const bool max_reached = p_.max_tokens > 0 && i >= p_.max_tokens;
  if (token.id == sp_.eot || max_reached || end_reached) {
    // Without timestamps to cut at, everything up to this token is kept and the whole window is
    // consumed.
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
  // Steps have run out without an end. The decoder still counts as complete if its timestamps
  // cover at least half the window.
  if (i == max_steps() - 1) {
    if (d.result_len == 0 || d.seek_delta < kWindowFrames / 2) {
      d.failed = true;
    } else {
      d.completed = true;
    }
  }
}

// Feeds the last token to the model at position n_past, which refills d.logits for the next step.
// A full text context completes the decoder instead of failing it.
void FullCall::advance(int j, Decoder& d) {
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

// Each decoder keeps its own tokens and leaves the loop on its own; logprobs and probs are scratch
// buffers shared by all of them, valid only until the next filter call.
void FullCall::sampled_steps(int seek, float t, std::vector<Decoder>& decoders) {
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
      const std::int64_t start = call_clock_us();
      filter(d, t, logprobs, probs);
      whisper_token id = 0;
      // This must come before the choice: max_element would return an id even from an all-zero
      // row, and discrete_distribution needs a positive weight. NaN also fails the test.
      if (std::none_of(probs.begin(), probs.end(), [](float v) { return v > 0.0f; })) {
        d.failed = true;  // every id was filtered out: nothing can follow
        continue;
      }
      if (t <= 0.0f) {
        // On equal probabilities the lowest id wins, since max_element returns the first maximum.
        id = static_cast<whisper_token>(std::max_element(probs.begin(), probs.end()) - probs.begin());
      } else {
        // The weights need not sum to one, as the distribution normalises them.
        std::discrete_distribution<int> draw(probs.begin(), probs.end());
        id = draw(rng(static_cast<int>(j)));
      }
      d.tokens.push_back(token_data(sp_, logprobs, probs, id, 0));
      d.sum_logprobs += d.tokens.back().plog;
      state_.timings.sample_us += call_clock_us() - start;
      state_.timings.n_sample += 1;
      after_token(d, i, seek);
      if (!d.completed && !d.failed) {
        advance(static_cast<int>(j), d);
        any = true;
      }
    }
    // Abort is checked once per step, after all decoders have moved, and not when the step ended
    // every one of them.
    if (any) {
      check_abort(-9);
    }
    if (std::all_of(decoders.begin(), decoders.end(), [](const Decoder& d) { return d.completed || d.failed; })) {
      return;
    }
  }
}

// Ends the search when no beam is live or, with a positive patience, when enough have completed.
// Failed beams count towards the first test but not the second.
bool FullCall::beam_done(const std::vector<Decoder>& decoders) const {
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
    // Rounded up: beam_size 5 with patience 0.5 gives 2.5, so 3 completed beams are enough.
    const int wanted = static_cast<int>(
        std::ceil(static_cast<double>(std::max(1, p_.beam_search.beam_size)) * p_.beam_search.patience));
    return completed >= std::max(1, wanted);
  }
  return false;
}

// Runs after the tokens are pushed. Each move says which decoder took over which other one's
// sequence, and the cache slots have to follow before the new tokens are decoded.
void FullCall::advance_beams(const std::vector<std::pair<int, int>>& moves, int i, int seek,
                             std::vector<Decoder>& decoders, std::vector<int>& slots) {
  std::vector<SlotMove> slot_moves;
  for (const auto& [target, source] : moves) {
    slot_moves.push_back(SlotMove{target, source});
  }
  std::vector<SlotCopy> copies;
  slots = reorder_slots(slots, static_cast<int>(decoders.size()), slot_moves, copies);
  std::vector<BeamStep> steps;
  std::vector<int> stepped;
  for (const auto& [target, source] : moves) {
    Decoder& d = decoders[static_cast<std::size_t>(target)];
    after_token(d, i, seek);
    if (d.completed || d.failed) {
      continue;
    }
    if (state_.logits_override) {
      d.n_past += 1;
    } else if (d.n_past + 1 > ctx_.header.n_text_ctx) {
      d.completed = true;
    } else {
      // The step holds a pointer to this decoder's logits, so the decoders vector must not be
      // resized before decode_beams has run.
      steps.push_back(BeamStep{d.tokens.back().id, slots[static_cast<std::size_t>(target)], d.n_past, &d.logits});
      stepped.push_back(target);
    }
  }
  // Also the way out with logits_override, where no step is queued and n_past has already been
  // moved on.
  if (steps.empty()) {
    return;
  }
  decode_beams(ctx_, state_, copies, steps);
  for (int j : stepped) {
    decoders[static_cast<std::size_t>(j)].n_past += 1;
  }
}

void FullCall::beam_steps(int seek, float t, std::vector<Decoder>& decoders) {
  const int beam_size = std::max(1, p_.beam_search.beam_size);
  if (!state_.logits_override && !use_beam_rows(ctx_, state_, static_cast<int>(decoders.size()))) {
    throw CallError{-7};
  }
  // Every beam starts from the prompt's rows in the first cache.
  std::vector<int> slots(decoders.size(), kPromptRows);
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
      // At temperature zero each decoder offers its beam_size best ids, with ties going to the
      // lower id so that the order is fixed. Above zero it draws with replacement, so an id can be
      // offered twice.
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
        // A filtered id can still be among the top picks when few ids are left; its sum would be
        // minus infinity.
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
    // Live decoders take the best candidates in turn, each distinct sequence once. Their rows of
    // logits are spent: the pass gives the next ones, so the copies leave them out.
    for (Decoder& d : decoders) {
      d.logits.clear();
    }
    // A snapshot is needed because a decoder overwritten early in the loop may be the source for a
    // later one.
    const std::vector<Decoder> before = decoders;
    std::vector<std::vector<whisper_token>> taken;
    std::size_t next = 0;
    std::vector<std::pair<int, int>> moves;  // (target, source)
    for (std::size_t j = 0; j < decoders.size(); ++j) {
      if (before[j].completed || before[j].failed) {
        continue;
      }
      const Candidate* pick = nullptr;
      // next carries on from the previous decoder's pick and wraps round. Sequences are compared
      // whole, since decoders holding the same tokens propose the same continuations.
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
      // Every candidate is already taken, so one is reused. With two candidates and three live
      // decoders, the third tries both, next reaches 4, and it gets pool[4 % 2], the best one.
      if (pick == nullptr) {
        pick = &pool[(next++) % pool.size()];
      }
      Decoder& d = decoders[j];
      // The whole source is copied, including n_past and the timestamp state that after_token
      // reads next.
      d = before[static_cast<std::size_t>(pick->decoder)];
      d.tokens.push_back(pick->token);
      d.sum_logprobs = pick->sum_logprobs;
      moves.emplace_back(static_cast<int>(j), pick->decoder);
    }
    advance_beams(moves, i, seek, decoders, slots);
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
}  // namespace whisper_compat
