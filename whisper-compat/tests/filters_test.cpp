// The logit filter chain on small rows: which ids each rule leaves possible.

#include "whisper-compat/detail/logit_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace compat_test {
namespace {

using whisper_compat::DecoderView;
using whisper_compat::FilterSettings;

// One size serves both the logit rows and the special-token lookup, so an id can index a row
// directly. 51864 is the vocabulary of the English-only Whisper models; the multilingual ones have
// at least one more id, which moves the special tokens.
constexpr int kVocab = 51864;

FilterSettings english_settings() {
  FilterSettings s;
  s.special = whisper_compat::special_tokens_for(kVocab);
  s.n_vocab = kVocab;
  return s;
}

// Value-initialised, so probabilities and times are zero and a history built from these tokens
// differs in ids alone.
whisper_token_data token(whisper_token id) {
  whisper_token_data d{};
  d.id = id;
  return d;
}

TEST(LogitFilters, EachRuleBansWhatItShould) {
  const whisper_compat::SpecialTokens sp = whisper_compat::special_tokens_for(kVocab);
  const int beg = sp.beg;
  // One decoder situation: the tokens sampled so far and the view's flags, then the ids to find
  // with some probability and those to find with none.
  struct Case {
    const char* name;
    std::vector<whisper_token_data> sampled;
    bool no_timestamps;
    bool has_ts;
    int seek_delta;
    std::vector<whisper_token> allowed;
    std::vector<whisper_token> banned;
  };
  // Timestamp ids count in steps of 0.02 s from beg, so beg + 50 is 1 s. seek_delta counts in 0.01
  // s, two to a timestamp step: in the back-in-time case 40 / 2 = 20, so beg + 19 is banned and
  // beg + 20 still allowed.
  const std::vector<Case> cases = {
      {"first step: no end, no blank, nothing after 1 s",
       {},
       false,
       false,
       3000,
       {0, beg, beg + 50},
       {sp.eot, 220, beg + 51, sp.no_timestamps, sp.sot, sp.prev, sp.solm, sp.sot + 5}},
      {"no timestamps", {}, true, false, 3000, {0}, {beg, beg + 10}},
      {"a lone timestamp after text: a timestamp or the end",
       {token(5), token(beg + 10)},
       false,
       true,
       20,
       {sp.eot, beg + 20},
       {0, 5}},
      {"a pair: text next",
       {token(5), token(beg + 10), token(beg + 10)},
       false,
       true,
       20,
       {0, sp.eot},
       {beg + 10, beg + 30}},
      {"never back in time", {token(beg), token(5)}, false, true, 40, {beg + 20, beg + 21, 7}, {beg + 19, beg + 1}},
      {"later steps may end", {token(5)}, false, false, 3000, {sp.eot, 220, beg + 300}, {sp.nosp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterSettings s = english_settings();
    s.no_timestamps = c.no_timestamps;
    std::vector<float> logits(kVocab, 0.0f);
    // Text stays likelier than all timestamps together, so the forced-timestamp rule stays out.
    for (int i = 0; i < beg; ++i) {
      // Even if all 51864 ids were timestamps at logit 0, their joint log mass would be ln 51864,
      // about 10.9, still under one text token at 20.
      logits[static_cast<std::size_t>(i)] = 20.0f;
    }
    std::vector<float> logprobs;
    std::vector<float> probs;
    whisper_compat::filter_logits(s, DecoderView{&c.sampled, c.has_ts, c.seek_delta}, 0.0f, {}, logits, logprobs,
                                  probs);
    // Next to text at 20 an allowed timestamp gets only about e^-20 / 50000, or 4e-14, which a
    // float still holds. Hence the test for more than zero, not for a sizeable value.
    for (whisper_token id : c.allowed) {
      EXPECT_GT(probs[static_cast<std::size_t>(id)], 0.0f) << "id " << id;
    }
    // Exact zero is meant: a banned id must leave the softmax altogether, not just become
    // unlikely.
    for (whisper_token id : c.banned) {
      EXPECT_EQ(probs[static_cast<std::size_t>(id)], 0.0f) << "id " << id;
    }
  }
}

TEST(LogitFilters, TimestampMassForcesATimestamp) {
  FilterSettings s = english_settings();
  // Minus infinity takes an id out of the softmax, so the sums below involve just the ids set by
  // hand.
  std::vector<float> logits(kVocab, -std::numeric_limits<float>::infinity());
  logits[3] = 1.0f;
  // Fifty timestamps slightly less likely each than the text token, much likelier together.
  for (int i = 0; i < 50; ++i) {
    // Singly e^0.5 = 1.65 loses to the text token's e^1 = 2.72, but fifty of them add up to 82.4.
    // A rule that compared single tokens would keep id 3.
    logits[static_cast<std::size_t>(s.special.beg + i)] = 0.5f;
  }
  // A text token in the history takes the row past the first-step rules, so the ban on id 3 comes
  // from the timestamp mass.
  std::vector<whisper_token_data> sampled{token(7)};
  std::vector<float> logprobs;
  std::vector<float> probs;
  whisper_compat::filter_logits(s, DecoderView{&sampled, false, 3000}, 0.0f, {}, logits, logprobs, probs);
  EXPECT_EQ(probs[3], 0.0f);
  EXPECT_GT(probs[static_cast<std::size_t>(s.special.beg)], 0.0f);
}

TEST(LogitFilters, TemperatureUserFilterAndSuppressedList) {
  FilterSettings s = english_settings();
  const std::vector<whisper_token> suppressed{4};
  // The settings keep a pointer to the list, so the vector has to outlive the filter call.
  s.suppressed = &suppressed;
  std::vector<float> logits(kVocab, -std::numeric_limits<float>::infinity());
  logits[2] = 2.0f;
  logits[3] = 0.0f;
  // The highest logit of the row: without the suppressed list id 4 would take most of the
  // probability, and the sums below would not hold.
  logits[4] = 5.0f;
  std::vector<whisper_token_data> sampled{token(1)};
  bool called = false;
  const whisper_compat::UserFilter user = [&](const std::vector<whisper_token_data>& tokens, float* row) {
    called = true;
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_FLOAT_EQ(row[2], 1.0f) << "the user sees logits divided by the temperature";
    // Written after the division by the temperature, so this 1.0 enters the softmax as it is and
    // ties with id 2, whose 2.0 became 1.0.
    row[5] = 1.0f;
  };
  std::vector<float> logprobs;
  std::vector<float> probs;
  whisper_compat::filter_logits(s, DecoderView{&sampled, false, 3000}, 2.0f, user, logits, logprobs, probs);
  // The expectations inside the callback check nothing if it is not run, so the call itself is
  // checked too.
  EXPECT_TRUE(called);
  EXPECT_EQ(probs[4], 0.0f);
  // The softmax runs after the user filter: ids 2, 3 and 5 remain with logits 1, 0 and 1, so z =
  // 6.44 and ids 2 and 5 get 0.42 each. Id 4 has no share in z.
  const double z = std::exp(1.0) + std::exp(0.0) + std::exp(1.0);
  EXPECT_NEAR(probs[2], std::exp(1.0) / z, 1e-6);
  EXPECT_NEAR(probs[5], std::exp(1.0) / z, 1e-6);
  const whisper_token_data d = whisper_compat::token_data(s.special, logprobs, probs, 2, 0);
  EXPECT_EQ(d.id, 2);
  EXPECT_NEAR(d.p, probs[2], 1e-7);
  EXPECT_NEAR(d.plog, std::log(probs[2]), 1e-6);
  EXPECT_EQ(d.tid, 0) << "no timestamp has any probability";
}

}  // namespace
}  // namespace compat_test
