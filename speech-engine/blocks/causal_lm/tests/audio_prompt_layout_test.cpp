// The road's pieces for families whose budget grows with the audio and whose prompts carry an
// instruction after the audio: the budget and cache rules, the prompt layout, the batched
// prefill's host inputs, the per-step hook of the greedy loop and the one-by-one batch loop.
#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/decoding/testing/scripted_step_graph.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace transcribe::causal_lm {
namespace {

TEST(AudioPromptLayout, BudgetGrowsWithTheAudioAndCacheCoversIt) {
  struct Case {
    std::int32_t n_audio, prompt, context, budget, cache;
  };
  const Case cases[] = {
      {375, 380, 32768, 448, 1024},     // short audio keeps the reserve
      {1500, 1505, 32768, 1500, 4096},  // long audio may write as many tokens as it has
      {1500, 1505, 3200, 1500, 3200},   // the cache never passes the context
      {100, 1700, 2048, 348, 2048},     // the budget never passes the context either
  };
  for (const Case& c : cases) {
    const std::int32_t budget = generation_budget(448, c.n_audio, c.context, c.prompt);
    EXPECT_EQ(budget, c.budget) << c.n_audio << " " << c.prompt;
    EXPECT_EQ(cache_length(c.prompt + budget, 1024, c.context), c.cache) << c.n_audio << " " << c.prompt;
  }
}

TEST(AudioPromptLayout, PromptHoldsThePlaceholdersBetweenItsParts) {
  const std::vector<std::int32_t> before{1, 2, 3};
  const std::vector<std::int32_t> after{4, 5};
  const AudioPrompt p = lay_out_audio_prompt(before, 3, 9, after);
  EXPECT_EQ(p.tokens, (std::vector<std::int32_t>{1, 2, 3, 9, 9, 9, 4, 5}));
  EXPECT_EQ(p.prefix_len, 3);
  EXPECT_EQ(p.n_audio, 3);
  EXPECT_EQ(p.suffix_len, 2);
  const AudioPrompt none = lay_out_audio_prompt(before, -2, 9, {});
  EXPECT_EQ(none.tokens, before);
  EXPECT_EQ(none.n_audio, 0);
  EXPECT_EQ(none.suffix_len, 0);
}

TEST(AudioPromptLayout, BatchedPrefillPutsTheAudioInThePlaceholderRows) {
  const AudioPrompt first = lay_out_audio_prompt(std::vector<std::int32_t>{1}, 2, 9, std::vector<std::int32_t>{4});
  const AudioPrompt third = lay_out_audio_prompt(std::vector<std::int32_t>{1, 2}, 1, 9, std::vector<std::int32_t>{});
  const std::vector<float> audio_first{0.5f, 1.5f, 2.5f, 3.5f};  // two rows of width 2
  const std::vector<float> audio_third{7.0f, 8.0f};
  const std::vector<PrefillUtterance> utterances{
      {true, &first, audio_first.data()}, {false, nullptr, nullptr}, {true, &third, audio_third.data()}};
  BatchedPrefillInputs in;
  ASSERT_TRUE(batched_prefill_inputs(utterances, 5, 2, in));
  EXPECT_EQ(in.token_ids, (std::vector<std::int32_t>{1, 9, 9, 4, 0, 0, 0, 0, 0, 0, 1, 2, 9, 0, 0}));
  EXPECT_EQ(in.text_mask, (std::vector<float>{1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1}));
  std::vector<float> audio(2 * 15, 0.0f);
  audio[2] = 0.5f;
  audio[3] = 1.5f;
  audio[4] = 2.5f;
  audio[5] = 3.5f;
  audio[2 * 12] = 7.0f;
  audio[2 * 12 + 1] = 8.0f;
  EXPECT_EQ(in.audio, audio);
  EXPECT_EQ(in.last, (std::vector<std::int32_t>{3, 0, 2}));
  EXPECT_EQ(in.positions, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(in.cache_rows, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
  ASSERT_EQ(in.mask.size(), 25u);
  EXPECT_EQ(ggml_fp16_to_fp32(in.mask[5 + 1]), 0.0f);
  EXPECT_TRUE(std::isinf(ggml_fp16_to_fp32(in.mask[5 + 2])));
  // A prompt longer than the padded length, or placeholders without audio, fill nothing.
  BatchedPrefillInputs refused;
  EXPECT_FALSE(batched_prefill_inputs(utterances, 3, 2, refused));
  EXPECT_TRUE(refused.token_ids.empty());
  const std::vector<PrefillUtterance> no_audio{{true, &first, nullptr}};
  EXPECT_FALSE(batched_prefill_inputs(no_audio, 5, 2, refused));
}

TEST(AudioPromptLayout, StepHookSeesEveryComputedPosition) {
  transcribe::testing::ScriptedStepGraph graph(1, 32, 16);
  graph.set_script({std::vector<std::int32_t>(16, 7)}, 3);
  EncDecStepIO io;
  ASSERT_TRUE(graph.build(16, io));
  transcribe_session session;
  KvCache cache;
  GreedyConfig config;
  config.start_position = 4;
  config.n_kv = 16;
  config.eos_id = 3;
  config.budget = 4;
  std::vector<std::int32_t> positions;
  config.after_step = [&](std::int32_t p) { positions.push_back(p); };
  std::vector<std::int32_t> tokens{7};
  ASSERT_EQ(
      greedy_decode(session, graph.sched(), {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask, io.argmax, io.graph},
                    config, cache, tokens, nullptr),
      TRANSCRIBE_OK);
  EXPECT_EQ(positions, (std::vector<std::int32_t>{4, 5, 6}));
  EXPECT_EQ(tokens.size(), 4u);
}

// A session whose run answers a scripted status and text per utterance.
class ScriptedSession : public transcribe_session {
 public:
  transcribe_status run(const float* pcm, std::int32_t, const transcribe_run_params&) override {
    ++runs;
    text = "utterance " + std::to_string(static_cast<int>(pcm[0]));
    valid = true;
    const transcribe_status status = statuses[static_cast<std::size_t>(pcm[0])];
    if (status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) truncated = true;
    return status;
  }
  std::vector<transcribe_status> statuses;
  int runs = 0;
};

bool abort_on_third_ask(void* user) { return ++*static_cast<int*>(user) >= 3; }

TEST(AudioPromptLayout, OneByOneBatchRecordsEachRun) {
  ScriptedSession session;
  session.statuses = {TRANSCRIBE_OK, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, TRANSCRIBE_ERR_AUDIO_TOO_LONG, TRANSCRIBE_OK};
  const float audio[] = {0.0f, 1.0f, 2.0f, 3.0f};
  const float* pcm[] = {&audio[0], &audio[1], &audio[2], nullptr};
  const std::int32_t counts[] = {1, 1, 1, 1};
  const transcribe_run_params params{};
  ASSERT_EQ(run_batch_one_by_one(session, pcm, counts, 4, params), TRANSCRIBE_OK);
  EXPECT_EQ(session.runs, 3);
  ASSERT_EQ(session.batch_records.size(), 4u);
  EXPECT_EQ(session.batch_records[0].text, "utterance 0");
  EXPECT_EQ(session.batch_records[1].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(session.batch_records[1].text, "utterance 1");  // a truncated run's text is a result
  EXPECT_EQ(session.batch_records[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(session.batch_records[2].text, "");
  EXPECT_EQ(session.batch_records[3].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Each utterance starts from a cleared flag; the last one's result stays in the session.
  EXPECT_FALSE(session.truncated);
  EXPECT_EQ(session.text, "");

  ScriptedSession stopped;
  stopped.statuses = session.statuses;
  int calls = 0;
  stopped.abort_callback = &abort_on_third_ask;
  stopped.abort_user_data = &calls;
  EXPECT_EQ(run_batch_one_by_one(stopped, pcm, counts, 4, params), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(stopped.batch_records.size(), 2u);
  EXPECT_TRUE(stopped.aborted);
}

}  // namespace
}  // namespace transcribe::causal_lm
