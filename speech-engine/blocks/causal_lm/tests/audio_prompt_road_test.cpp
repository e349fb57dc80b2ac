// The shared run road of the audio language-model families: context and cache sizing, cache
// reuse, the audio splice, the causal mask, the host argmax, the greedy loop's stop rules, masks
// and abort points, the truncation notice and the one-by-one batch record.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"
#include "speech-engine/blocks/decoding/testing/scripted_step_graph.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>

namespace transcribe::causal_lm {
namespace {

using transcribe::testing::LogCapture;

// Exercises the steps an audio prompt run is made of, from sizing the context and cache to
// recording the result of each utterance. Sizes, masks and records are checked on plain values,
// while cache preparation and the audio splice run on a real CPU back end. The greedy loop runs
// against a scripted step graph whose prediction at each position is known, so the exact tokens,
// step counts and fed positions can be compared.
TEST(AudioPromptRoad, ContextAndCacheSizing) {
  struct Limit {
    std::int32_t max_positions, n_ctx, expected;
  };
  // A request of 0 or -1 leaves the model's own maximum in force, and one above that maximum is
  // cut down to it.
  for (const Limit& c :
       {Limit{2048, 0, 2048}, Limit{2048, 1500, 1500}, Limit{2048, 4096, 2048}, Limit{2048, -1, 2048}}) {
    EXPECT_EQ(context_limit(c.max_positions, c.n_ctx), c.expected) << c.max_positions << " " << c.n_ctx;
  }
  struct Cover {
    std::int32_t need, floor, expected;
  };
  // An exact fit is kept, while one position more moves to the next power of two: 1024 stays, 1025
  // becomes 2048. A floor of 0 must still give a usable length, here 8 for a need of 5.
  for (const Cover& c : {Cover{956, 1024, 1024}, Cover{1024, 1024, 1024}, Cover{1025, 1024, 2048},
                         Cover{2056, 1024, 4096}, Cover{0, 1024, 1024}, Cover{300, 256, 512}, Cover{5, 0, 8}}) {
    EXPECT_EQ(power_of_two_cover(c.need, c.floor), c.expected) << c.need << " from " << c.floor;
  }
}

// Takes one cache through three calls: creation, a shorter request that reuses it and a longer one
// that replaces it.
TEST(AudioPromptRoad, CachePreparationGrowsOrClearsInPlace) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  KvCache cache;
  ASSERT_TRUE(kv_prepare(cache, cpu, 16, 2, 4, 1, kKvTypeF32));
  EXPECT_EQ(cache.n_ctx, 16);
  // Dirty it, then ask for fewer positions: the same tensors come back zeroed.
  std::vector<float> ones(static_cast<std::size_t>(ggml_nelements(cache.k)), 1.0f);
  // The contents must be non-zero first, or the comparison with zeros further down would pass even
  // if nothing had been cleared.
  ggml_backend_tensor_set(cache.k, ones.data(), 0, ggml_nbytes(cache.k));
  cache.counters = {5, 5};
  ggml_tensor* first = cache.k;
  ASSERT_TRUE(kv_prepare(cache, cpu, 8, 2, 4, 1, kKvTypeF32));
  // The unchanged pointer shows that the tensors were reused, and n_ctx stays 16 although only 8
  // positions were asked for.
  EXPECT_EQ(cache.k, first);
  EXPECT_EQ(cache.n_ctx, 16);
  EXPECT_EQ(cache.counters, (std::array<std::int32_t, 2>{0, 0}));
  std::vector<float> back(ones.size());
  ggml_backend_tensor_get(cache.k, back.data(), 0, ggml_nbytes(cache.k));
  EXPECT_EQ(back, std::vector<float>(ones.size(), 0.0f));
  // More positions than it holds: a new, longer cache.
  ASSERT_TRUE(kv_prepare(cache, cpu, 32, 2, 4, 1, kKvTypeF16));
  EXPECT_EQ(cache.n_ctx, 32);
  EXPECT_EQ(cache.k->type, GGML_TYPE_F16);
  kv_free(cache);
  ggml_backend_free(cpu);
}

// Runs the splice with text on both sides, on one side and on neither. Embedding values count up
// from 0 and audio values down from -1, so a row from the wrong source shows by its sign and a
// misplaced one by its size.
TEST(AudioPromptRoad, SpliceReplacesThePlaceholderRows) {
  struct Case {
    const char* name;
    std::int32_t prefix, n_audio, suffix;
  };
  const Case cases[] = {
      {"both sides", 2, 3, 2}, {"no prefix", 0, 3, 2}, {"no suffix", 2, 3, 0}, {"audio only", 0, 2, 0}};
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, true);
  constexpr std::int64_t H = 2;
  for (const Case& c : cases) {
    const std::int32_t T = c.prefix + c.n_audio + c.suffix;
    // The context holds only tensor and graph headers. The scheduler provides the data memory,
    // which is why the inputs are filled after the graph is allocated.
    ggml_context* ctx = ggml_init(ggml_init_params{1 << 20, nullptr, true});
    ggml_tensor* emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T);
    ggml_tensor* audio = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, c.n_audio);
    ggml_set_input(emb);
    ggml_set_input(audio);
    ggml_tensor* out = splice_audio(ctx, emb, audio, c.prefix, c.n_audio, c.suffix);
    ASSERT_NE(out, nullptr) << c.name;
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    // The cases share one scheduler, so the previous graph's allocation is dropped before the next
    // graph gets its own.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    std::vector<float> e(static_cast<std::size_t>(H * T)), a(static_cast<std::size_t>(H * c.n_audio));
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<float>(i);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = -1.0f - static_cast<float>(i);
    // Without prefix and suffix the graph does not reach emb, so the scheduler gives it no buffer
    // to write to.
    if (emb->buffer != nullptr) ggml_backend_tensor_set(emb, e.data(), 0, ggml_nbytes(emb));  // audio only: unused
    ggml_backend_tensor_set(audio, a.data(), 0, ggml_nbytes(audio));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(e.size());
    ggml_backend_tensor_get(out, got.data(), 0, ggml_nbytes(out));
    std::vector<float> expected = e;
    // For 2 prefix rows of width 2, the 6 audio values replace elements 4 to 9 of the 14.
    std::copy(a.begin(), a.end(), expected.begin() + c.prefix * H);
    EXPECT_EQ(got, expected) << c.name;
    // Sizes that do not add up are refused.
    EXPECT_EQ(splice_audio(ctx, emb, audio, c.prefix + 1, c.n_audio, c.suffix), nullptr) << c.name;
    ggml_free(ctx);
  }
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
}

// In the mask each row is a querying position: 0 keeps a score and minus infinity removes it in
// the softmax. Row 1 of 3 is therefore 0, 0, minus infinity.
TEST(AudioPromptRoad, CausalMaskAndArgmax) {
  const std::vector<ggml_fp16_t> mask = causal_mask_f16(3);
  ASSERT_EQ(mask.size(), 9u);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      const float v = ggml_fp16_to_fp32(mask[static_cast<std::size_t>(row * 3 + col)]);
      if (col <= row) {
        EXPECT_EQ(v, 0.0f) << row << "," << col;
      } else {
        EXPECT_TRUE(std::isinf(v) && v < 0) << row << "," << col;
      }
    }
  }
  struct Case {
    std::vector<float> values;
    std::int32_t expected;
  };
  // The first of equal maxima wins, as {5, 5, 1} gives 0. The all-negative case guards against a
  // search that starts from a best value of 0.
  for (const Case& c : {Case{{1, 3, 2}, 1}, Case{{5, 5, 1}, 0}, Case{{-2, -1, -1}, 1}, Case{{7}, 0}}) {
    EXPECT_EQ(host_argmax(c.values.data(), static_cast<std::int64_t>(c.values.size())), c.expected);
  }
}

// user points to a count of the asks so far; the third ask and those after it answer stop.
bool stop_on_third(void* user) { return ++*static_cast<int*>(user) >= 3; }

// The starting token counts toward the budget, so a budget of 3 allows two steps and a budget of 1
// none. From position 4 the script predicts 14, 15 and then the end token, which is kept in the
// output. With n_kv 6 only positions 4 and 5 can be fed, so that case ends after two predictions.
TEST(AudioPromptRoad, GreedyLoopStopsAtEndTokenBudgetOrLastPosition) {
  struct Case {
    const char* name;
    std::int32_t start, n_kv, budget;
    std::vector<std::int32_t> expected;
  };
  // Script: the prediction after feeding position p is 10 + p, and 3 (the end token) at position 6.
  const Case cases[] = {
      {"end token", 4, 16, 256, {1, 14, 15, 3}},
      {"budget", 2, 16, 3, {1, 12, 13}},
      {"last position", 4, 6, 256, {1, 14, 15}},
      {"budget of one", 4, 16, 1, {1}},
  };
  for (const Case& c : cases) {
    transcribe::testing::ScriptedStepGraph graph(1, 32, 16);
    std::vector<std::int32_t> script(16);
    for (std::int32_t p = 0; p < 16; ++p) script[static_cast<std::size_t>(p)] = p == 6 ? 3 : 10 + p;
    graph.set_script({script}, 0);
    EncDecStepIO io;
    ASSERT_TRUE(graph.build(c.n_kv, io)) << c.name;
    transcribe_session session;
    KvCache cache;
    // The cache has no tensors because the scripted graph needs none; only its counters take part,
    // and they must advance by one per step.
    cache.counters = {c.start, c.start};  // the prefill's fill
    GreedyConfig config;
    config.start_position = c.start;
    config.n_kv = c.n_kv;
    config.eos_id = 3;
    config.budget = c.budget;
    config.compute_failed = "test step: compute failed (%d)";
    // The family's own inputs are uploaded for each position fed, in order.
    std::vector<std::int32_t> fed;
    // Recording the positions shows that the hook runs once per step and in order, and not at all
    // when the budget leaves no step.
    config.before_step = [&](std::int32_t position) { fed.push_back(position); };
    std::vector<std::int32_t> tokens{1};
    GreedyTiming timing;
    ASSERT_EQ(
        greedy_decode(session, graph.sched(), {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask, io.argmax, io.graph},
                      config, cache, tokens, &timing),
        TRANSCRIBE_OK)
        << c.name;
    EXPECT_EQ(tokens, c.expected) << c.name;
    // The first token was there before the loop began, so there is one step fewer than there are
    // tokens.
    EXPECT_EQ(timing.steps, static_cast<std::int32_t>(c.expected.size()) - 1) << c.name;
    EXPECT_EQ(cache.counters[0], c.start + timing.steps) << c.name;
    std::vector<std::int32_t> positions(static_cast<std::size_t>(timing.steps));
    for (std::int32_t i = 0; i < timing.steps; ++i) positions[static_cast<std::size_t>(i)] = c.start + i;
    EXPECT_EQ(fed, positions) << c.name;
    if (timing.steps > 0) {
      // Each step feeds the last token and sees every position up to its own.
      EXPECT_EQ(graph.fed_tokens(0)[static_cast<std::size_t>(c.start)], 1) << c.name;
      // Looks at the mask of the first step: from position 4 with 16 columns, columns 0 to 4 are
      // open and 5 to 15 closed.
      const std::vector<float> row = graph.mask_row(0, c.start, c.n_kv);
      for (std::int32_t j = 0; j < c.n_kv; ++j) EXPECT_EQ(row[static_cast<std::size_t>(j)] == 0.0f, j <= c.start) << j;
    }
  }
}

// Runs the same callback with and without a check at each step. The first two asks pass and add
// two tokens to the starting one, then the third stops the loop at 3 tokens. Without the checks
// the loop goes on to its budget of 8.
TEST(AudioPromptRoad, AbortPointsAreTheFamilysChoice) {
  for (const bool each_step : {false, true}) {
    transcribe::testing::ScriptedStepGraph graph(1, 32, 16);
    graph.set_script({std::vector<std::int32_t>(16, 7)}, 7);
    EncDecStepIO io;
    ASSERT_TRUE(graph.build(16, io));
    transcribe_session session;
    int calls = 0;
    session.abort_callback = &stop_on_third;
    session.abort_user_data = &calls;
    KvCache cache;
    GreedyConfig config;
    // Starting at 1, the seven steps end at position 7, well inside the 16 positions, so the cache
    // length does not end the loop.
    config.start_position = 1;
    config.n_kv = 16;
    config.budget = 8;
    config.abort_each_step = each_step;
    std::vector<std::int32_t> tokens{7};
    const transcribe_status status =
        greedy_decode(session, graph.sched(), {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask, io.argmax, io.graph},
                      config, cache, tokens, nullptr);
    EXPECT_EQ(status, each_step ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK);
    EXPECT_EQ(session.aborted, each_step);
    EXPECT_EQ(tokens.size(), each_step ? 3u : 8u);
  }
}

TEST(AudioPromptRoad, TruncationNoticeAndOneByOneRecords) {
  transcribe_session session;
  LogCapture log;
  // The two lists differ only in their last token: ending in the end token 3 counts as complete,
  // while ending in 6 sets the flag and logs the notice.
  EXPECT_FALSE(note_truncation(session, {4, 5, 3}, 3, "fam run: cut at %d"));
  EXPECT_FALSE(session.truncated);
  EXPECT_TRUE(note_truncation(session, {4, 5, 6}, 3, "fam run: cut at %d"));
  EXPECT_TRUE(session.truncated);
  EXPECT_TRUE(log.has(2, "fam run: cut at 3"));

  struct Case {
    transcribe_status status;
    bool keeps_text;
  };
  const Case cases[] = {{TRANSCRIBE_OK, true},
                        {TRANSCRIBE_ERR_OUTPUT_TRUNCATED, true},
                        {TRANSCRIBE_ERR_AUDIO_TOO_LONG, false},
                        {TRANSCRIBE_ERR_GGUF_LOAD, false}};
  for (const Case& c : cases) {
    // Text and flag are set again for each case, so an empty text in the record comes from the
    // status alone and not from the case before.
    session.text = "partial";
    session.valid = true;
    append_run_record(session, c.status);
    const auto& record = session.batch_records.back();
    EXPECT_EQ(record.status, c.status);
    // A truncated run keeps its text as a usable partial result; the two other errors leave an
    // empty record that is not valid.
    EXPECT_EQ(record.text, c.keeps_text ? "partial" : "") << c.status;
    EXPECT_EQ(record.valid, c.keeps_text) << c.status;
  }
}

}  // namespace
}  // namespace transcribe::causal_lm
