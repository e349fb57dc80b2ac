// The batched greedy decoding loop driven by a scripted step graph: what each step is fed, the
// self-attention mask, capacity growth, the stop rules, abort and the failure statuses.
#include "speech-engine/blocks/decoding/batched_decode.h"
#include "speech-engine/blocks/decoding/testing/scripted_step_graph.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::ScriptedStepGraph;
using Tokens = std::vector<std::int32_t>;

// The last id of the vocabulary, so the one-hot table has a column for it and the argmax can
// predict it.
constexpr std::int32_t kEnd = 15;
constexpr std::int32_t kVocab = 16;
constexpr std::int32_t kUnset = -7;  // step count sentinel: "not written"

// Answers true from the n-th poll on (1-based); 0 never.
struct AbortAfter {
  int at = 0;
  int polls = 0;
  static bool poll(void* self) {
    auto* a = static_cast<AbortAfter*>(self);
    // Counts every poll, including those answered false, and keeps answering true once the
    // threshold is reached.
    ++a->polls;
    return a->at != 0 && a->polls >= a->at;
  }
};

struct Outcome {
  transcribe_status status;
  std::vector<Tokens> tokens;
  std::int32_t steps;
  std::vector<std::uint8_t> truncated;
};

struct DecodeRun {
  Tokens prompt;
  std::int32_t initial_capacity;
  std::int32_t max_new_tokens;
  std::int32_t max_capacity;
  std::vector<std::uint8_t> active;
};

// Takes B from the number of active flags, so the graph must have been made for the same number of
// utterances.
Outcome decode(ScriptedStepGraph& graph, transcribe_session& session, const DecodeRun& run) {
  const auto B = static_cast<std::int32_t>(run.active.size());
  // The step count and the single 9 are sentinels that a successful decode must overwrite, the
  // latter with a list of B flags.
  Outcome out{TRANSCRIBE_OK, std::vector<Tokens>(B), kUnset, {9}};
  out.status =
      transcribe_batched_decode(&session, graph.sched(), graph.callback(), run.prompt,
                                static_cast<std::int32_t>(run.prompt.size()), run.initial_capacity, run.max_new_tokens,
                                run.max_capacity, kEnd, B, run.active, out.tokens, &out.steps, &out.truncated);
  return out;
}

TEST(BatchedDecode, StopRules) {
  struct Case {
    const char* name;
    // In order: prompt, initial capacity, maximum of new tokens, maximum capacity, active flags.
    DecodeRun run;
    std::vector<Tokens> script;  // per utterance, the prediction at each position
    std::vector<Tokens> tokens;
    // Prompt steps count too: a prompt of 2 followed by 2 generation steps gives 4.
    std::int32_t steps;
    std::vector<std::uint8_t> truncated;
  };
  // Predictions before the last prompt step are dropped, which is why many scripts start with 0.
  // In the maximum capacity case the positions are 0 to 5: position 0 is dropped, positions 1 to 5
  // predict 3, 4, 5, 6, 7, and the decode ends after 6 steps although 50 new tokens were allowed.
  // The other utterance reads its end token at position 3 and keeps only 3, 4.
  const Case cases[] = {
      {"stops once every utterance predicted its end token; an inactive one stays empty",
       {{1, 2}, 8, 10, 16, {1, 0}},
       {{0, 5, 6, kEnd}, {0, 7, 8, 9}},
       {{5, 6}, {}},
       4,
       {0, 0}},
      {"a maximum of one new token computes only the prompt steps",
       {{1, 2, 3}, 8, 1, 16, {1, 1}},
       {{0, 0, 4, 5}, {0, 0, kEnd, 5}},
       {{4}, {}},
       3,
       {1, 0}},
      {"end tokens at the last prompt step run no generation step",
       {{1, 2}, 8, 10, 16, {1, 1}},
       {{0, kEnd, 3}, {0, kEnd, 3}},
       {{}, {}},
       2,
       {0, 0}},
      {"the maximum capacity ends the decode; only the utterance that ended is not truncated",
       {{1, 2}, 4, 50, 6, {1, 1}},
       {{0, 3, 4, 5, 6, 7, 8}, {0, 3, 4, kEnd}},
       {{3, 4, 5, 6, 7}, {3, 4}},
       6,
       {1, 0}},
      {"the maximum of new tokens counts the token of the last prompt step",
       {{1}, 8, 3, 16, {1, 1}},
       {{3, 4, 5, 6}, {3, kEnd}},
       {{3, 4, 5}, {3}},
       3,
       {1, 0}},
      {"an end token as the very first prediction of an utterance",
       {{1}, 8, 5, 16, {1, 1, 1}},
       {{kEnd}, {2, 3, kEnd}, {4, 5, 6, 7, 8, 9}},
       {{}, {2, 3}, {4, 5, 6, 7, 8}},
       5,
       {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64 rows exceed every maximum capacity in the table, so the histories have room for each
    // step.
    ScriptedStepGraph graph(static_cast<std::int32_t>(c.run.active.size()), kVocab, 64);
    // Positions past a script predict 1 rather than the end token, so a loop that ran too far
    // would not be stopped by the fill.
    graph.set_script(c.script, 1);
    transcribe_session session;
    const Outcome out = decode(graph, session, c.run);
    ASSERT_EQ(out.status, TRANSCRIBE_OK);
    EXPECT_EQ(out.tokens, c.tokens);
    EXPECT_EQ(out.steps, c.steps);
    EXPECT_EQ(out.truncated, c.truncated);
    // Reaching a cap is a normal end and must not look like an abort.
    EXPECT_FALSE(session.aborted);
  }
}

// The capacity at which cache row r was written, for the doubling 8 -> 16 -> 32 -> 64 -> 100.
std::int32_t capacity_at(std::int32_t row) {
  // A position equal to the capacity already needs the next graph: row 7 was written at capacity
  // 8, row 8 at 16, and rows 64 to 99 at 100.
  for (std::int32_t c : {8, 16, 32, 64}) {
    if (row < c) {
      return c;
    }
  }
  return 100;
}

TEST(BatchedDecode, GrowsByDoublingAndFeedsEveryStepItsTokenPositionAndMask) {
  constexpr std::int32_t B = 3;  // the third utterance takes no part
  constexpr std::int32_t kMax = 100;
  // The histories need a row for every position up to the maximum capacity, here 0 to 99.
  ScriptedStepGraph graph(B, kVocab, kMax);
  // Utterance 0 never ends; utterance 1 ends at position 20. Predictions vary with the
  // position, so a wrong fed position or token shows up in the history.
  std::vector<Tokens> script(B);
  for (std::int32_t p = 0; p < kMax; ++p) {
    // Scripted predictions stay within 1 to 13, apart from the end token 15, so the prompt token
    // 14 cannot be mistaken for one. At position 3 utterance 0 predicts 1 + 3 = 4 and utterance 1
    // predicts 1 + 15 % 13 = 3.
    script[0].push_back(1 + p % 13);
    script[1].push_back(p == 20 ? kEnd : 1 + (p * 5) % 13);
    script[2].push_back(4);
  }
  graph.set_script(script, 1);
  transcribe_session session;
  // With 1000 new tokens allowed, the maximum capacity of 100 is what stops utterance 0.
  const Outcome out = decode(graph, session, {{14}, 8, 1000, kMax, {1, 1, 0}});

  ASSERT_EQ(out.status, TRANSCRIBE_OK);
  // Doubling 64 would give 128, so the last growth is cut to the maximum of 100.
  EXPECT_EQ(graph.capacities(), (std::vector<std::int32_t>{8, 16, 32, 64, 100}));
  EXPECT_EQ(out.steps, kMax);  // positions 0 to 99, the last one 99
  EXPECT_EQ(out.truncated, (std::vector<std::uint8_t>{1, 0, 0}));
  // The one-token prompt makes position 0 the last prompt step, so all 100 predictions are kept,
  // including the one from position 99.
  ASSERT_EQ(out.tokens[0].size(), 100u);
  EXPECT_EQ(out.tokens[0], Tokens(script[0].begin(), script[0].end()));
  // Positions 0 to 19 give 20 tokens; the end token predicted at position 20 is not stored.
  EXPECT_EQ(out.tokens[1], Tokens(script[1].begin(), script[1].begin() + 20));
  EXPECT_TRUE(out.tokens[2].empty());

  const float inf = std::numeric_limits<float>::infinity();
  for (std::int32_t b = 0; b < B; ++b) {
    const Tokens fed = graph.fed_tokens(b);
    const Tokens positions = graph.fed_positions(b);
    for (std::int32_t r = 0; r < kMax; ++r) {
      SCOPED_TRACE("utterance " + std::to_string(b) + " row " + std::to_string(r));
      // Row 0 takes the prompt; later rows the previous prediction, or the end token once
      // the utterance has finished (or when it takes no part).
      const bool done = (b == 1 && r > 20) || b == 2;
      // The prompt goes to the whole batch, so row 0 holds 14 even for the utterance that takes no
      // part.
      const std::int32_t expected = r == 0 ? 14 : (done ? kEnd : script[b][r - 1]);
      EXPECT_EQ(fed[r], expected);
      // Positions advance together for the batch, finished and inactive utterances included.
      EXPECT_EQ(positions[r], r);
      // The mask is only as wide as the graph that ran the step, so later columns of the row are
      // not compared.
      const std::int32_t width = capacity_at(r);
      const std::vector<float> mask = graph.mask_row(b, r, width);
      for (std::int32_t j = 0; j < width; ++j) {
        // The step's own position is open as well: row 9 at capacity 16 has columns 0 to 9 open
        // and 10 to 15 masked.
        if (j <= r) {
          ASSERT_EQ(mask[j], 0.0f) << "open position " << j;
        } else {
          ASSERT_EQ(mask[j], -inf) << "masked position " << j;
        }
      }
    }
  }
}

TEST(BatchedDecode, InitialCapacityAboveThePositionsNeverRebuilds) {
  ScriptedStepGraph graph(1, kVocab, 64);
  graph.set_script({{2, 3, 4, 5, 6, 7}}, 1);
  transcribe_session session;
  // The steps use positions 0 to 4 only: two for the prompt, whose second predicts the first kept
  // token, then three for the rest of the four allowed.
  const Outcome out = decode(graph, session, {{1, 1}, 64, 4, 64, {1}});
  ASSERT_EQ(out.status, TRANSCRIBE_OK);
  EXPECT_EQ(graph.capacities(), (std::vector<std::int32_t>{64}));
  EXPECT_EQ(out.tokens[0], (Tokens{3, 4, 5, 6}));
}

TEST(BatchedDecode, FailuresKeepTheTokensSoFarAndWriteNoCounts) {
  struct Case {
    const char* name;
    std::int32_t fail_at_capacity;  // -1: never
    bool leave_record_empty;
    int abort_at_poll;  // 0: never
    transcribe_status status;
    // The initial 99 shows that the loop appends to the lists and does not clear them.
    std::vector<Tokens> tokens;  // the lists start as {99}
    const char* message;         // error line expected, or null for none
    int rows_written;            // cache rows the steps wrote
  };
  const char* growth = kBatchedDecodeGrowthFailed;
  // For the failed growth, positions 0 to 7 fit capacity 8 and position 8 asks for 16; the
  // prediction of position 0 is dropped, which leaves the seven tokens 2 to 8 and eight written
  // rows. For the abort at poll 7, polls 1 and 2 cover the prompt, 3 to 6 cover positions 2 and 3,
  // and the seventh stops position 4 before it runs, so four rows are written and tokens 2, 3, 4
  // remain.
  const Case cases[] = {
      {"first graph cannot be built", 8, false, 0, TRANSCRIBE_ERR_GGUF_LOAD, {{99}, {99}}, nullptr, 0},
      {"rebuilt graph cannot be allocated",
       16,
       false,
       0,
       TRANSCRIBE_ERR_OUT_OF_MEMORY,
       {{99, 2, 3, 4, 5, 6, 7, 8}, {99, 2, 3, 4, 5, 6, 7, 8}},
       growth,
       8},
      {"callback claims success without a graph",
       -1,
       true,
       0,
       TRANSCRIBE_ERR_GGUF_LOAD,
       {{99}, {99}},
       "batched decode: step callback left an incomplete step graph for capacity 8",
       0},
      {"abort before the first step", -1, false, 1, TRANSCRIBE_ERR_ABORTED, {{99}, {99}}, nullptr, 0},
      // Polls: one per prompt step (2), then two per generation step.
      {"abort during generation", -1, false, 7, TRANSCRIBE_ERR_ABORTED, {{99, 2, 3, 4}, {99, 2, 3, 4}}, nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStepGraph graph(2, kVocab, 64);
    graph.set_script({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, 1);
    graph.fail_at_capacity(c.fail_at_capacity);
    if (c.leave_record_empty) {
      graph.leave_record_empty();
    }
    transcribe_session session;
    AbortAfter abort{c.abort_at_poll};
    session.abort_callback = &AbortAfter::poll;
    session.abort_user_data = &abort;

    std::vector<Tokens> tokens{{99}, {99}};
    // Both outputs start with values that a success would replace, so a write on a failure path is
    // noticed.
    std::int32_t steps = kUnset;
    std::vector<std::uint8_t> truncated{9};
    LogCapture log;
    const std::int32_t prompt[] = {1, 1};
    const std::uint8_t active[] = {1, 1};
    const transcribe_status status = transcribe_batched_decode(&session, graph.sched(), graph.callback(), prompt, 2, 8,
                                                               50, 64, kEnd, 2, active, tokens, &steps, &truncated);

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(steps, kUnset);
    EXPECT_EQ(truncated, (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(session.aborted, c.status == TRANSCRIBE_ERR_ABORTED);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    } else {
      // Failures without an expected message must log nothing at all.
      EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
    if (!c.leave_record_empty) {
      const Tokens positions = graph.fed_positions(0);
      // Fed positions are never negative, so counting values from 0 up counts the rows that steps
      // wrote.
      const auto written = std::count_if(positions.begin(), positions.end(), [](std::int32_t v) { return v >= 0; });
      EXPECT_EQ(written, c.rows_written);
    }
  }
}

// The CPU back end polls this while computing, so the graph computation itself fails; the
// session's own abort callback is not involved.
bool stop_now(void* /*data*/) { return true; }

TEST(BatchedDecode, FailedComputationAnswersTheLoadStatusAndKeepsNoTokens) {
  ScriptedStepGraph graph(1, kVocab, 16);
  graph.set_script({{3, 4}}, 1);
  ggml_backend_cpu_set_abort_callback(graph.cpu(), &stop_now, nullptr);
  transcribe_session session;
  std::vector<Tokens> tokens(1);
  std::int32_t steps = kUnset;
  LogCapture log;
  // With a single prompt token the failing step is also the one whose prediction would be kept, so
  // the empty list shows that a failed step's output is not read into it.
  const std::int32_t prompt[] = {1};
  const std::uint8_t active[] = {1};
  // The truncated list may be null; the step count is still checked for staying unwritten.
  EXPECT_EQ(transcribe_batched_decode(&session, graph.sched(), graph.callback(), prompt, 1, 8, 4, 16, kEnd, 1, active,
                                      tokens, &steps, nullptr),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(tokens[0].empty());
  EXPECT_EQ(steps, kUnset);
  EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// Arguments are checked before any graph is built, so a refusal leaves the outputs and the step
// callback alone.
TEST(BatchedDecode, RefusedArgumentsTouchNothing) {
  ScriptedStepGraph graph(2, kVocab, 16);
  transcribe_session session;
  const std::int32_t prompt[] = {1, 2, 3};
  const std::uint8_t active[] = {1, 1};
  struct Case {
    const char* name;
    bool with_session;
    bool with_callback;
    std::int32_t prompt_len;
    std::int32_t initial_capacity;
    std::int32_t max_capacity;
    std::int32_t B;
    // Set apart from B so that a case can offer fewer output lists than utterances.
    std::size_t lists;
    const char* message;
  };
  // The prompt length has two upper limits: length 3 fits the three prompt tokens but exceeds a
  // maximum capacity of 2, while length 4 fits the capacity of 16 but exceeds the tokens.
  const Case cases[] = {
      {"no session", false, true, 1, 8, 16, 2, 2, "batched decode: missing session, scheduler or step callback"},
      {"no callback", true, false, 1, 8, 16, 2, 2, "batched decode: missing session, scheduler or step callback"},
      {"empty batch", true, true, 1, 8, 16, 0, 2, "batched decode: batch of 0 with 2 active flags and 2 output lists"},
      {"fewer lists than utterances", true, true, 1, 8, 16, 2, 1,
       "batched decode: batch of 2 with 2 active flags and 1 output lists"},
      {"empty prompt", true, true, 0, 8, 16, 2, 2,
       "batched decode: prompt length 0 outside [1, 16] or beyond the 3 prompt tokens"},
      {"prompt longer than the maximum capacity", true, true, 3, 8, 2, 2, 2,
       "batched decode: prompt length 3 outside [1, 2] or beyond the 3 prompt tokens"},
      {"prompt length beyond the list", true, true, 4, 8, 16, 2, 2,
       "batched decode: prompt length 4 outside [1, 16] or beyond the 3 prompt tokens"},
      {"zero initial capacity", true, true, 1, 0, 16, 2, 2, "batched decode: initial capacity 0 must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Tokens> tokens(c.lists, Tokens{99});
    std::int32_t steps = kUnset;
    LogCapture log;
    // A default-constructed callback is an empty std::function, which the loop must detect because
    // calling one throws.
    const transcribe_status status = transcribe_batched_decode(
        c.with_session ? &session : nullptr, graph.sched(), c.with_callback ? graph.callback() : EncDecStepCallback{},
        prompt, c.prompt_len, c.initial_capacity, 8, c.max_capacity, kEnd, c.B, active, tokens, &steps, nullptr);
    EXPECT_EQ(status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    EXPECT_EQ(tokens, std::vector<Tokens>(c.lists, Tokens{99}));
    EXPECT_EQ(steps, kUnset);
    // The graph records each request, even a failing one, so an empty list proves the callback was
    // not run.
    EXPECT_TRUE(graph.capacities().empty());
  }
}

}  // namespace

}  // namespace transcribe
