// Arguments that do not fit together: the builder logs one error line naming itself, returns no
// tensor and leaves the graph without a single node (so no cache write of a refused call runs).
#include "speech-engine/blocks/encdec/tests/builder_calls.h"

#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using namespace encdec_test;
using transcribe::testing::LogCapture;

// Calls each attention builder first with arguments it accepts, then with arguments spoiled for
// one particular reason, and checks how the call is turned down. valid_args makes the accepted
// set, a RefusalCase changes it through its callback, and call hands the fields to the chosen
// builder. The rigs are shared by all cases of a test, while the graph and the arguments are made
// anew for each call. No graph is computed, so shapes, types and pointers matter here and tensor
// contents do not.
enum class Builder { cross, prefill, step, step_batched, cross_batched };

// Gives the name each builder puts at the start of its log line. The batched cross builder logs
// under its own unqualified name, without the encdec prefix.
const char* op_name(Builder b) {
  switch (b) {
    case Builder::cross: return "encdec::cross_attn";
    case Builder::prefill: return "encdec::block_prefill";
    case Builder::step: return "encdec::block_step";
    case Builder::step_batched: return "encdec::block_step_batched";
    case Builder::cross_batched: return "transcribe_cross_attn_step_batched";
  }
  return "";
}

// Every argument of every builder; each builder reads the ones it takes.
struct Args {
  ggml_context* ctx;
  ggml_cgraph* graph;
  ggml_tensor* hidden;
  // A copy, like the weights below, so a case can replace or clear a tensor pointer without
  // touching the rig that later cases use.
  encdec::KvCache cache;
  ggml_tensor* mask;
  ggml_tensor* kv_idx;
  DeviceWeights w;
  int n_head = kHeads;
  int d_model = kDModel;
  // Layer 1 is the last one the rigs hold. Layer 2 would need 3 * 5 * 8 = 120 cross values where
  // the single rig has 80, and 3 * 8 * 8 = 192 self values where it has 128.
  int layer = 1;
  // These defaults agree with each other and with the shapes in valid_args: 3 cached rows plus 3
  // tokens make the 6 keys of the prefill mask, and n_kv, T_enc and B size the other masks.
  // Changing one means changing those shapes too.
  int n_past = 3;
  int T = 3;
  int n_kv = 6;
  int T_enc = 5;
  int B = 3;
  bool flash = true;
};

// Passes the fields on unchecked, so whatever a case spoiled reaches the builder as it is. The
// cross builders take no graph, and only the batched ones take B.
ggml_tensor* call(Builder b, const Args& a) {
  const DeviceWeights& w = a.w;
  switch (b) {
    case Builder::cross:
      return encdec::cross_attn(a.ctx, a.hidden, a.cache, w.wq, w.bq, w.wo, w.bo, a.n_head, a.d_model, a.layer, a.T_enc,
                                a.flash);
    case Builder::prefill:
      return encdec::block_prefill(a.ctx, a.graph, a.hidden, a.cache, a.mask, w.wq, w.bq, w.wk, w.bk, w.wv, w.bv, w.wo,
                                   w.bo, a.n_head, a.d_model, a.layer, a.n_past, a.T, a.flash);
    case Builder::step:
      return encdec::block_step(a.ctx, a.graph, a.hidden, a.cache, a.mask, a.kv_idx, w.wq, w.bq, w.wk, w.bk, w.wv, w.bv,
                                w.wo, w.bo, a.n_head, a.d_model, a.layer, a.n_kv, a.flash);
    case Builder::step_batched:
      return encdec::block_step_batched(a.ctx, a.graph, a.hidden, a.cache, a.mask, a.kv_idx, w.wq, w.bq, w.wk, w.bk,
                                        w.wv, w.bv, w.wo, w.bo, a.n_head, a.d_model, a.layer, a.n_kv, a.B);
    case Builder::cross_batched:
      return transcribe_cross_attn_step_batched(a.ctx, a.hidden, a.cache, a.mask, w.wq, w.bq, w.wo, w.bo, a.n_head,
                                                a.d_model, a.layer, a.T_enc, a.B);
  }
  // Not reached for the listed builders. A null from here could not pass for a refusal, since that
  // test also wants a log line.
  return nullptr;
}

// Arguments the builder accepts: single builders on a one-utterance rig, batched ones on a rig
// of three.
Args valid_args(Builder b, GraphRun& run, const AttentionRig& single, const AttentionRig& batched) {
  // Batched calls need cache room for three utterances: 2 layers of 5 frames by 8 values, times 3,
  // make 240 cross values against 80 in the single rig.
  const bool is_batched = b == Builder::step_batched || b == Builder::cross_batched;
  // The tensors set to null here stay null unless the builder takes them. Weights come from the
  // single rig even for batched calls, because their shapes do not depend on the batch size.
  Args a{.ctx = run.ctx(),
         .graph = run.graph(),
         .hidden = nullptr,
         .cache = is_batched ? batched.cache() : single.cache(),
         .mask = nullptr,
         .kv_idx = nullptr,
         .w = single.weights()};
  // The prefill and step masks are F16 because flash is on by default, and the batched step
  // accepts no other type.
  switch (b) {
    case Builder::cross: a.hidden = run.f32({kDModel, 3}, std::vector<float>(24)); break;
    case Builder::prefill:
      a.hidden = run.f32({kDModel, 3}, std::vector<float>(24));
      a.mask = run.f16({6, 3}, std::vector<float>(18));
      break;
    case Builder::step:
      a.hidden = run.f32({kDModel, 1}, std::vector<float>(8));
      a.mask = run.f16({6, 1}, std::vector<float>(6));
      a.kv_idx = run.i64({1}, {5});
      break;
    case Builder::step_batched:
      a.hidden = run.f32({kDModel, 3}, std::vector<float>(24));
      a.mask = run.f16({6, 1, 1, 3}, std::vector<float>(18));
      // One row index per utterance, with the utterances in the second dimension.
      a.kv_idx = run.i64({1, 3}, {5, 5, 5});
      break;
    case Builder::cross_batched:
      a.hidden = run.f32({kDModel, 3}, std::vector<float>(24));
      a.mask = run.f16({5, 1, 1, 3}, std::vector<float>(15));
      break;
  }
  return a;
}

struct RefusalCase {
  const char* name;
  Builder builder;
  const char* fragment;  // part of the error line after "<builder>: "
  // Runs between valid_args and the call. It gets the run as well, because replacement tensors are
  // made in that run's context.
  std::function<void(Args&, GraphRun&)> spoil;
};

// Built on first use and then shared. The callbacks capture nothing, so no case holds on to a
// tensor of an earlier run.
const std::vector<RefusalCase>& refusal_cases() {
  static const std::vector<RefusalCase> cases = {
      // Inputs that an earlier block failed to build.
      {"cross_attn on a failed hidden", Builder::cross, "hidden is null",
       [](Args& a, GraphRun&) { a.hidden = nullptr; }},
      {"prefill on a failed hidden", Builder::prefill, "hidden is null",
       [](Args& a, GraphRun&) { a.hidden = nullptr; }},
      {"step on a failed hidden", Builder::step, "hidden is null", [](Args& a, GraphRun&) { a.hidden = nullptr; }},
      {"batched step on a failed hidden", Builder::step_batched, "hidden is null",
       [](Args& a, GraphRun&) { a.hidden = nullptr; }},
      {"batched cross on a failed hidden", Builder::cross_batched, "hidden is null",
       [](Args& a, GraphRun&) { a.hidden = nullptr; }},
      {"cross_attn without a context", Builder::cross, "ctx is null", [](Args& a, GraphRun&) { a.ctx = nullptr; }},

      // Sizes.
      {"hidden of the wrong width", Builder::cross, "hidden must be F32 [8, 3], got f32 [6, 3, 1, 1]",
       [](Args& a, GraphRun& run) {
         // cross_attn takes no token count, so the 3 in the expected shape comes from this tensor;
         // only the width of 6 is wrong.
         a.hidden = run.f32({6, 3}, std::vector<float>(18));
       }},
      {"hidden not F32", Builder::cross, "hidden must be F32",
       [](Args& a, GraphRun& run) {
         a.hidden = run.f16({8, 3}, std::vector<float>(24));
       }},
      {"d_model not a multiple of n_head", Builder::cross, "d_model (8) is not a multiple of n_head (3)",
       [](Args& a, GraphRun&) { a.n_head = 3; }},
      {"no heads", Builder::step, "n_head (0) and d_model (8) must be positive",
       [](Args& a, GraphRun&) { a.n_head = 0; }},
      {"prefill hidden disagrees with T", Builder::prefill, "hidden must be F32 [8, 3], got f32 [8, 2, 1, 1]",
       [](Args& a, GraphRun& run) {
         a.hidden = run.f32({8, 2}, std::vector<float>(16));
       }},
      {"step hidden of two tokens", Builder::step, "hidden must be F32 [8, 1]",
       [](Args& a, GraphRun& run) {
         // block_step has no token count argument: it handles one token per call, so a second
         // column is refused.
         a.hidden = run.f32({8, 2}, std::vector<float>(16));
       }},
      {"batched hidden disagrees with B", Builder::step_batched, "hidden must be F32 [8, 3], got f32 [8, 2, 1, 1]",
       [](Args& a, GraphRun& run) {
         a.hidden = run.f32({8, 2}, std::vector<float>(16));
       }},
      {"no utterances", Builder::step_batched, "B (0) must be positive", [](Args& a, GraphRun&) { a.B = 0; }},
      {"no frames", Builder::cross, "T_enc (0) must be positive", [](Args& a, GraphRun&) { a.T_enc = 0; }},
      {"no prefill tokens", Builder::prefill, "T (0) must be positive", [](Args& a, GraphRun&) { a.T = 0; }},

      // Positions outside the cache.
      {"prefill past the context", Builder::prefill, "positions 6 to 8 exceed the cache context length 8",
       [](Args& a, GraphRun& run) {
         // Three tokens after 6 cached rows take positions 6, 7 and 8, one past the last row, 7.
         // The mask grows to 9 keys so that it still fits and only the positions are wrong.
         a.n_past = 6;
         a.mask = run.f16({9, 3}, std::vector<float>(27));
       }},
      {"step over more rows than the context", Builder::step, "n_kv 9 is outside 1 to the cache context length 8",
       [](Args& a, GraphRun&) { a.n_kv = 9; }},
      {"step over no rows", Builder::step, "n_kv 0 is outside", [](Args& a, GraphRun&) { a.n_kv = 0; }},
      {"negative layer", Builder::prefill, "layer -1 is negative", [](Args& a, GraphRun&) { a.layer = -1; }},
      {"layer beyond the cross cache", Builder::cross, "cache tensor kv_cross_k holds 80 values, the call needs 120",
       [](Args& a, GraphRun&) { a.layer = 2; }},
      {"layer beyond the self cache", Builder::step, "cache tensor kv_self_k holds 128 values, the call needs 192",
       [](Args& a, GraphRun&) { a.layer = 2; }},
      {"single cache for a batch", Builder::step_batched, "cache tensor kv_self_k holds",
       [](Args& a, GraphRun& run) { a.cache.kv_self_k = ggml_new_tensor_1d(run.ctx(), GGML_TYPE_F32, 2 * 8 * 8); }},
      {"batched cross cache too short for T_enc", Builder::cross_batched,
       "cache tensor kv_cross_k holds 240 values, the call needs 288",
       [](Args& a, GraphRun& run) {
         // Two layers of 6 frames by 8 values for 3 utterances need 288 values. The mask is
         // widened along with T_enc so that only the cache falls short.
         a.T_enc = 6;
         a.mask = run.f16({6, 1, 1, 3}, std::vector<float>(18));
       }},
      {"cache without a context length", Builder::prefill, "cache context length 0 is not positive",
       [](Args& a, GraphRun&) { a.cache.n_ctx = 0; }},

      // Cache tensors.
      {"missing cross keys", Builder::cross, "cache tensor kv_cross_k is null",
       [](Args& a, GraphRun&) { a.cache.kv_cross_k = nullptr; }},
      {"missing self values", Builder::prefill, "cache tensor kv_self_v is null",
       [](Args& a, GraphRun&) { a.cache.kv_self_v = nullptr; }},
      {"cache of integers", Builder::step, "cache tensor kv_self_k has type i32, expected f32 or f16",
       [](Args& a, GraphRun& run) { a.cache.kv_self_k = ggml_new_tensor_1d(run.ctx(), GGML_TYPE_I32, 256); }},

      // Weights.
      {"missing query weight", Builder::cross, "query weight is null", [](Args& a, GraphRun&) { a.w.wq = nullptr; }},
      {"missing value weight", Builder::step_batched, "value weight is null",
       [](Args& a, GraphRun&) { a.w.wv = nullptr; }},
      {"missing output weight", Builder::cross_batched, "output weight is null",
       [](Args& a, GraphRun&) { a.w.wo = nullptr; }},
      {"output weight of the wrong shape", Builder::cross_batched, "output weight must be [8, 8], got [8, 4, 1, 1]",
       [](Args& a, GraphRun& run) { a.w.wo = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, 8, 4); }},
      {"bias of the wrong size", Builder::prefill, "key bias must hold 8 values",
       [](Args& a, GraphRun& run) { a.w.bk = ggml_new_tensor_1d(run.ctx(), GGML_TYPE_F32, 4); }},

      // Masks and row indices.
      {"flash prefill with an F32 mask", Builder::prefill, "mask must be f16 for flash attention, got f32",
       [](Args& a, GraphRun& run) {
         // The shape fits and only the type is wrong: flash insists on F16, while the soft-max
         // path takes F32 too.
         a.mask = run.f32({6, 3}, std::vector<float>(18));
       }},
      {"prefill mask over the wrong keys", Builder::prefill, "mask [5, 3, 1, 1] does not fit 6 keys",
       [](Args& a, GraphRun& run) {
         a.mask = run.f16({5, 3}, std::vector<float>(15));
       }},
      {"prefill mask for too few queries", Builder::prefill, "does not fit",
       [](Args& a, GraphRun& run) {
         // The 6 keys fit, but there are only 2 mask rows for 3 tokens.
         a.mask = run.f16({6, 2}, std::vector<float>(12));
       }},
      {"softmax mask of integers", Builder::step, "mask must be f16 or f32, got i32",
       [](Args& a, GraphRun& run) {
         // Flash has to be off, or the refusal would be the one that asks for F16 alone.
         a.flash = false;
         a.mask = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_I32, 6, 1);
       }},
      {"batched step without a mask", Builder::step_batched, "mask is null",
       [](Args& a, GraphRun&) { a.mask = nullptr; }},
      {"batched step with an F32 mask", Builder::step_batched, "mask must be f16",
       [](Args& a, GraphRun& run) {
         a.mask = run.f32({6, 1, 1, 3}, std::vector<float>(18));
       }},
      {"batched cross without a mask", Builder::cross_batched, "cross mask is null",
       [](Args& a, GraphRun&) { a.mask = nullptr; }},
      {"cross mask for another batch", Builder::cross_batched, "cross mask [5, 1, 1, 2] does not fit",
       [](Args& a, GraphRun& run) {
         a.mask = run.f16({5, 1, 1, 2}, std::vector<float>(10));
       }},
      {"step without a row index", Builder::step, "kv_idx is null", [](Args& a, GraphRun&) { a.kv_idx = nullptr; }},
      {"step row index of 32-bit integers", Builder::step, "kv_idx must be i64 [1, 1], got i32",
       [](Args& a, GraphRun& run) { a.kv_idx = ggml_new_tensor_1d(run.ctx(), GGML_TYPE_I32, 1); }},
      {"batched row index laid out flat", Builder::step_batched, "kv_idx must be i64 [1, 3], got i64 [3, 1, 1, 1]",
       [](Args& a, GraphRun& run) {
         // The count and the type are right; only the layout differs from one index per utterance
         // in the second dimension.
         a.kv_idx = run.i64({3}, {1, 2, 3});
       }},
      {"prefill without a graph", Builder::prefill, "graph is null", [](Args& a, GraphRun&) { a.graph = nullptr; }},
      {"batched step without a graph", Builder::step_batched, "graph is null",
       [](Args& a, GraphRun&) { a.graph = nullptr; }},
  };
  return cases;
}

class EncdecRefusals : public ::testing::Test {
 protected:
  AttentionRig single_{{.n_ctx = 8, .n_batch = 1, .T_enc = 5}};
  // n_batch has to match the default B of Args.
  AttentionRig batched_{{.n_ctx = 8, .n_batch = 3, .T_enc = 5}};
};

// Guards the refusal test: if valid_args were refused by itself, a case there could fail to show
// that its own change was the cause.
TEST_F(EncdecRefusals, ValidArgumentsAreAccepted) {
  ASSERT_TRUE(single_.ready());
  ASSERT_TRUE(batched_.ready());
  for (Builder b : {Builder::cross, Builder::prefill, Builder::step, Builder::step_batched, Builder::cross_batched}) {
    SCOPED_TRACE(op_name(b));
    // The run is made on the single rig for the batched builders too; their larger cache arrives
    // through valid_args.
    GraphRun run(single_);
    LogCapture log;
    EXPECT_NE(call(b, valid_args(b, run, single_, batched_)), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
  }
}

TEST_F(EncdecRefusals, EachRefusalLogsOneLineAndBuildsNothing) {
  ASSERT_TRUE(single_.ready());
  ASSERT_TRUE(batched_.ready());
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    GraphRun run(single_);
    Args args = valid_args(c.builder, run, single_, batched_);
    c.spoil(args, run);
    // Starts after the arguments are spoiled, so a line logged while making them cannot count as
    // the builder's.
    LogCapture log;
    EXPECT_EQ(call(c.builder, args), nullptr);
    // Asks the run for the graph and not args, where some cases have set it to null.
    EXPECT_EQ(ggml_graph_n_nodes(run.graph()), 0);
    // Has to stop the test on failure, because the checks below index the first line.
    ASSERT_EQ(log.lines().size(), 1u) << log.joined();
    const std::string prefix = std::string(op_name(c.builder)) + ": ";
    EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(log.lines()[0].text.rfind(prefix, 0), 0u) << log.lines()[0].text;
    EXPECT_NE(log.lines()[0].text.find(c.fragment), std::string::npos) << log.lines()[0].text;
  }
}

}  // namespace

}  // namespace transcribe
