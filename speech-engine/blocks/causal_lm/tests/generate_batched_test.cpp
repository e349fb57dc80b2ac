// The batched generation loop driven by a scripted step graph of n_kv positions: tokens,
// positions and mask rows fed per step, the stop rules, truncation flags, statistics, abort,
// failed computations and refused arguments.
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/blocks/decoding/testing/scripted_step_graph.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::ScriptedStepGraph;
using Tokens = std::vector<std::int32_t>;

// The highest token of the vocabulary of 16. The endless scripts stay at 11 or below, so they
// cannot end by accident.
constexpr std::int32_t kEnd = 15;
constexpr std::int32_t kVocab = 16;

// A session abort callback that counts its calls. Once the chosen call is reached it keeps
// answering true, so the exact number of later polls does not matter.
struct AbortAt {
  int at = 0;  // 1-based poll that answers true; 0 never
  int polls = 0;
  static bool poll(void* self) {
    auto* a = static_cast<AbortAt*>(self);
    ++a->polls;
    return a->at != 0 && a->polls >= a->at;
  }
};

// The braces of input list three values per utterance: whether it is active, its first token, and
// the position where that token is fed.
struct GenerateSetup {
  std::int32_t n_kv;
  std::vector<Tokens> script;  // prediction of utterance b when fed at position p
  causal_lm::GenerateInput input;
  std::int32_t max_tokens;
};

// The starting values, -1 for the statistics and a single 9 for the flags, are ones a successful
// run replaces. Finding them afterwards means the loop did not write its outputs.
struct Result {
  transcribe_status status = TRANSCRIBE_OK;
  std::vector<Tokens> tokens;
  causal_lm::GenerateStats stats{-1, -1};
  std::vector<std::uint8_t> truncated{9};
};

// Builds the step graph and runs the loop, taking the batch size from the active list. Graph
// building is checked with EXPECT because gtest's fatal assertions cannot be used in a function
// that returns a value.
Result generate(ScriptedStepGraph& graph, transcribe_session& session, const GenerateSetup& s,
                const causal_lm::PerPositionInputs* per_position = nullptr) {
  const auto B = static_cast<std::int32_t>(s.input.active.size());
  EncDecStepIO io;
  EXPECT_TRUE(graph.build(s.n_kv, io));
  Result r;
  r.tokens.assign(B, Tokens{});
  r.status = causal_lm::generate_batched(&session, graph.sched(), io, B, s.n_kv, kEnd, s.max_tokens, s.input, r.tokens,
                                         &r.stats, &r.truncated, per_position);
  return r;
}

// Covers the ways an utterance can stop: an end token, the token maximum, or the end of the
// graph's positions. The last two set its truncation flag.
TEST(GenerateBatched, StopRules) {
  struct Case {
    const char* name;
    GenerateSetup setup;
    std::vector<Tokens> tokens;
    std::int32_t steps;
    std::vector<std::uint8_t> truncated;
  };
  // Predictions repeat with periods 11 and 7, so a token read from a neighbouring position or from
  // the other utterance differs. The values run from 1 to 11 and from 2 to 8 and never reach the
  // end token.
  std::vector<Tokens> endless(2);
  for (std::int32_t p = 0; p < 300; ++p) {
    endless[0].push_back(1 + p % 11);
    endless[1].push_back(2 + p % 7);
  }
  Tokens first_256(endless[0].begin(), endless[0].begin() + 256);
  // In the third case utterance 0 starts at position 3, gets 6 and then the end token, and is not
  // truncated. Utterance 1 gets 7 to 11 from positions 3 to 7 and is cut by the maximum of 5. In
  // the last case positions 98 and 99 are fed, and 100 would lie outside the graph, so two tokens
  // come out.
  const Case cases[] = {
      {"every first token is the end token: one step, nothing appended",
       {16, endless, {{1, 1}, {kEnd, kEnd}, {3, 5}}, 64},
       {{}, {}},
       1,
       {0, 0}},
      {"an inactive utterance takes no part",
       {16, endless, {{0, 1}, {4, 4}, {3, 5}}, 3},
       {{}, {endless[1][5], endless[1][6], endless[1][7]}},
       3,
       {0, 1}},
      {"the end token is appended and stops its utterance",
       {16, {{0, 0, 0, 6, kEnd}, {0, 0, 0, 7, 8, 9, 10, 11}}, {{1, 1}, {2, 2}, {3, 3}}, 5},
       {{6, kEnd}, {7, 8, 9, 10, 11}},
       5,
       {0, 1}},
      {"a maximum of 256 tokens stops after the 256th", {300, endless, {{1}, {4}, {0}}, 256}, {first_256}, 256, {1}},
      {"n_kv 100 from next position 98 gives two tokens",
       {100, endless, {{1}, {4}, {98}}, 256},
       {{endless[0][98], endless[0][99]}},
       2,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto B = static_cast<std::int32_t>(c.setup.input.active.size());
    ScriptedStepGraph graph(B, kVocab, c.setup.n_kv);
    graph.set_script(c.setup.script, 1);
    transcribe_session session;
    const Result r = generate(graph, session, c.setup);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.tokens, c.tokens);
    // Steps are counted for the batch and not summed over utterances: the case that yields 2 and 5
    // tokens takes 5 steps.
    EXPECT_EQ(r.stats.n_steps, c.steps);
    EXPECT_GE(r.stats.elapsed_us, 0);
    EXPECT_EQ(r.truncated, c.truncated);
  }
}

// Mixes a running, a capped, an already finished and an inactive utterance, then inspects what the
// graph was actually fed for each.
TEST(GenerateBatched, FeedsEachUtteranceItsTokenPositionAndMask) {
  // n_kv 8: utterance 0 starts at 6 and stops at the cap after two tokens while utterance 1
  // (from 2) goes on; utterance 2 ends at once; utterance 3 takes no part.
  constexpr std::int32_t kKv = 8;
  ScriptedStepGraph graph(4, kVocab, kKv);
  // Indexed by the position being fed: utterance 0 predicts 3 at position 6 and 4 at position 7.
  graph.set_script({{0, 0, 0, 0, 0, 0, 3, 4}, {0, 0, 5, 6, 7, 8, kEnd}, {}, {}}, 1);
  transcribe_session session;
  const Result r = generate(graph, session, {kKv, {}, {{1, 1, 1, 0}, {9, 10, kEnd, 11}, {6, 2, 4, 1}}, 64});
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  // Utterance 1 feeds 10 at position 2 and gets 5, and so on until 8 at position 6 gives the end
  // token. Utterance 2 has the end token as its first token, so nothing is appended for it.
  EXPECT_EQ(r.tokens, (std::vector<Tokens>{{3, 4}, {5, 6, 7, 8, kEnd}, {}, {}}));
  // Utterance 1 runs longest, over positions 2 to 6, and sets the number of steps.
  EXPECT_EQ(r.stats.n_steps, 5);
  EXPECT_EQ(r.truncated, (std::vector<std::uint8_t>{1, 0, 0, 0}));

  // Utterance 1 fed 10 at row 2, then its predictions at rows 3 to 6.
  EXPECT_EQ(graph.fed_tokens(1), (Tokens{-1, -1, 10, 5, 6, 7, 8, -1}));
  // A -1 marks a row that was never fed; elsewhere the position equals the row it was recorded at.
  EXPECT_EQ(graph.fed_positions(1), (Tokens{-1, -1, 2, 3, 4, 5, 6, -1}));
  // Utterance 0: 9 at row 6, 3 at row 7; once finished at position 8 it is kept on the last
  // row the graph holds, with its last token.
  EXPECT_EQ(graph.fed_tokens(0), (Tokens{-1, -1, -1, -1, -1, -1, 9, 4}));
  // Position 7 and not 8: a finished utterance still fills its place in the batch, so its position
  // has to stay inside the graph.
  EXPECT_EQ(graph.fed_positions(0), (Tokens{-1, -1, -1, -1, -1, -1, 6, 7}));
  // Finished from the start: fed its first token at its own position every step.
  EXPECT_EQ(graph.fed_tokens(2), (Tokens{-1, -1, -1, -1, kEnd, -1, -1, -1}));

  const float inf = std::numeric_limits<float>::infinity();
  // Checks one mask row: 0 up to and including last_open, minus infinity after it. With -1 the
  // entire row must be closed.
  const auto expect_open = [&](std::int32_t b, std::int32_t row, std::int32_t last_open) {
    const std::vector<float> mask = graph.mask_row(b, row, kKv);
    for (std::int32_t j = 0; j < kKv; ++j) {
      EXPECT_EQ(mask[j], j <= last_open ? 0.0f : -inf) << "utterance " << b << " row " << row << " position " << j;
    }
  };
  for (std::int32_t row = 2; row <= 6; ++row) {
    expect_open(1, row, row);
  }
  expect_open(0, 6, 6);
  expect_open(0, 7, 7);
  expect_open(2, 4, 4);   // active, finished from the start: opened to its next position
  expect_open(3, 1, -1);  // inactive: nothing open
}

// Installed as the CPU back end's abort callback, it makes the graph computation itself fail,
// which is separate from the session's own abort.
bool stop_now(void* /*data*/) { return true; }

// Both kinds of early exit must leave the statistics and flags unwritten, and only an abort may
// mark the session as aborted.
TEST(GenerateBatched, AbortAndFailedComputation) {
  struct Case {
    const char* name;
    int abort_at;
    bool fail_compute;
    transcribe_status status;
    Tokens tokens;  // the list starts empty
  };
  // With the abort at the third poll, the first two steps have gone through and given 2 and 3.
  // With it at the first poll no token is produced.
  const Case cases[] = {
      {"abort before the first step computes nothing", 1, false, TRANSCRIBE_ERR_ABORTED, {}},
      {"abort during generation keeps the tokens so far", 3, false, TRANSCRIBE_ERR_ABORTED, {2, 3}},
      {"a failed computation answers 4", 0, true, TRANSCRIBE_ERR_GGUF_LOAD, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStepGraph graph(1, kVocab, 16);
    graph.set_script({{2, 3, 4, 5, 6, 7}}, 1);
    if (c.fail_compute) {
      ggml_backend_cpu_set_abort_callback(graph.cpu(), &stop_now, nullptr);
    }
    transcribe_session session;
    // Must outlive the run, because the session holds a pointer to it. With abort_at 0 it never
    // answers true, so the failed computation is tested alone.
    AbortAt abort{c.abort_at};
    session.abort_callback = &AbortAt::poll;
    session.abort_user_data = &abort;
    LogCapture log;
    const Result r = generate(graph, session, {16, {}, {{1}, {1}, {0}}, 64});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.tokens, (std::vector<Tokens>{c.tokens}));
    // Still the starting value, so the statistics are not filled in on an early exit.
    EXPECT_EQ(r.stats.n_steps, -1);
    EXPECT_EQ(r.truncated, (std::vector<std::uint8_t>{9}));
    EXPECT_EQ(session.aborted, c.status == TRANSCRIBE_ERR_ABORTED);
    // Neither exit logs anything; the status alone reports it.
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    if (!c.fail_compute) {
      // Each fed row produced one token here, so equal counts show that no further step ran after
      // the abort.
      const Tokens rows = graph.fed_positions(0);
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](std::int32_t v) { return v >= 0; }),
                static_cast<std::ptrdiff_t>(c.tokens.size()));
    }
  }
}

// Checks that a refusal answers invalid argument, logs its reason and leaves the caller's lists
// and statistics as they were.
TEST(GenerateBatched, RefusedArgumentsComputeNothing) {
  ScriptedStepGraph graph(2, kVocab, 8);
  EncDecStepIO io;
  ASSERT_TRUE(graph.build(8, io));
  transcribe_session session;
  // Valid for a batch of two; most cases reuse it and change one other argument.
  const causal_lm::GenerateInput good{{1, 1}, {3, 4}, {0, 1}};
  struct Case {
    const char* name;
    bool with_session;
    bool with_graph;
    std::int32_t B;
    std::int32_t n_kv;
    causal_lm::GenerateInput input;
    std::size_t lists;
    const char* message;
  };
  // Positions are checked against the half-open range [0, 8): 8 is already outside, being one past
  // the last row. A graph built for 8 positions is likewise refused when the caller asks for 16.
  const Case cases[] = {
      {"no session", false, true, 2, 8, good, 2, "causal_lm generate_batched: missing session or scheduler"},
      {"empty batch", true, true, 0, 8, good, 2,
       "causal_lm generate_batched: invalid args (B=0 n_kv=8 active=2 first=2 next=2 lists=2)"},
      {"short input",
       true,
       true,
       2,
       8,
       {{1, 1}, {3}, {0, 1}},
       2,
       "causal_lm generate_batched: invalid args (B=2 n_kv=8 active=2 first=1 next=2 lists=2)"},
      {"too few output lists", true, true, 2, 8, good, 1,
       "causal_lm generate_batched: invalid args (B=2 n_kv=8 active=2 first=2 next=2 lists=1)"},
      {"mask wider than the graph's", true, true, 2, 16, good, 2,
       "causal_lm generate_batched: step graph record incomplete for B=2 n_kv=16"},
      {"no step graph", true, false, 2, 8, good, 2,
       "causal_lm generate_batched: step graph record incomplete for B=2 n_kv=8"},
      {"next position past the graph",
       true,
       true,
       2,
       8,
       {{1, 1}, {3, 4}, {0, 8}},
       2,
       "causal_lm generate_batched: next position 8 of utterance 1 outside [0, 8)"},
      {"negative next position",
       true,
       true,
       2,
       8,
       {{1, 1}, {3, 4}, {-1, 0}},
       2,
       "causal_lm generate_batched: next position -1 of utterance 0 outside [0, 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 99 so that a refusal which cleared or appended to the lists would be noticed.
    std::vector<Tokens> tokens(c.lists, Tokens{99});
    causal_lm::GenerateStats stats{-1, -1};
    LogCapture log;
    // Without a graph an empty record is passed, which stands for a step graph that was never
    // built.
    const transcribe_status status = causal_lm::generate_batched(c.with_session ? &session : nullptr, graph.sched(),
                                                                 c.with_graph ? io : EncDecStepIO{}, c.B, c.n_kv, kEnd,
                                                                 8, c.input, tokens, &stats, nullptr);
    EXPECT_EQ(status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    EXPECT_EQ(tokens, std::vector<Tokens>(c.lists, Tokens{99}));
    EXPECT_EQ(stats.n_steps, -1);
  }
  // An inactive utterance's position is never fed as such, so it is not refused.
  std::vector<Tokens> tokens(2);
  // Utterance 1 is inactive, so its position 50 is accepted although the graph has only 8. Null
  // statistics and flags are accepted as well.
  EXPECT_EQ(causal_lm::generate_batched(&session, graph.sched(), io, 2, 8, kEnd, 2, {{1, 0}, {3, 4}, {0, 50}}, tokens,
                                        nullptr, nullptr),
            TRANSCRIBE_OK);
  EXPECT_EQ(tokens[1], Tokens{});
}

// Gives each utterance an end position of its own and records the positions passed to the hook
// before each step.
TEST(GenerateBatched, EndPositionsStopEachUtteranceAndTheHookSeesEveryStep) {
  // Utterance 0 stops when its position reaches 5, utterance 1 at 7; utterance 2 begins at its
  // end and takes no step of its own.
  constexpr std::int32_t kKv = 16;
  // No script holds the end token, and both the cap of 64 and the 16 positions lie further away,
  // so the end positions are what stops the run.
  std::vector<Tokens> endless(3);
  for (std::int32_t p = 0; p < kKv; ++p) {
    endless[0].push_back(1 + p % 5);
    endless[1].push_back(6 + p % 5);
    endless[2].push_back(11);
  }
  ScriptedStepGraph graph(3, kVocab, kKv);
  graph.set_script(endless, 1);
  transcribe_session session;
  const GenerateSetup setup{kKv, {}, {{1, 1, 1}, {2, 3, 4}, {3, 3, 4}}, 64};
  causal_lm::PerPositionInputs per_position;
  // Exclusive limits: starting at 3 with end 5, utterance 0 is fed at 3 and 4 and gets two tokens.
  // Utterance 2 starts at its limit of 4 and gets none.
  per_position.end_position = {5, 7, 4};
  std::vector<std::vector<std::int32_t>> seen;
  // Stores a copy of the list for each step, so that the first and the last can be compared after
  // the run.
  per_position.before_step = [&](const std::vector<std::int32_t>& positions) { seen.push_back(positions); };
  const Result r = generate(graph, session, setup, &per_position);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.tokens,
            (std::vector<Tokens>{
                {endless[0][3], endless[0][4]}, {endless[1][3], endless[1][4], endless[1][5], endless[1][6]}, {}}));
  // The longest span decides: utterance 1 goes from 3 to 7, which is 4 steps.
  EXPECT_EQ(r.stats.n_steps, 4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.front(), (std::vector<std::int32_t>{3, 3, 4}));
  // Before the fourth step utterance 0 is held at its end position 5, utterance 1 is about to feed
  // position 6, and utterance 2 has not moved from 4.
  EXPECT_EQ(seen.back(), (std::vector<std::int32_t>{5, 6, 4}));

  // A list of end positions shorter than the batch is refused.
  per_position.end_position = {5};
  LogCapture log;
  EXPECT_EQ(generate(graph, session, setup, &per_position).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

}  // namespace transcribe
