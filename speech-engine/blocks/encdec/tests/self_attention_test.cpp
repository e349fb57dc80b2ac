// Masked self-attention over the single self cache: a run of tokens and one token, on both
// attention paths and both cache element types, against the loop reference.
#include "speech-engine/blocks/encdec/tests/builder_calls.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using namespace encdec_test;

// Positions per layer in each test cache; n_past + T, a step's index + 1 and n_kv must all stay
// within it.
constexpr int kCtx = 8;

const char* type_name(ggml_type type) { return type == GGML_TYPE_F16 ? "f16" : "f32"; }

// Query t of a prefill after n_past positions sees positions 0 .. n_past + t.
std::vector<float> causal_mask(int n_past, int T) {
  // Number of keys each query may see, one entry per row of the mask. causal_mask(2, 3) gives 3,
  // 4, 5 over 5 keys, so the first query sees the two cached positions and itself, and the last
  // sees everything.
  std::vector<int> visible;
  for (int t = 0; t < T; ++t) {
    visible.push_back(n_past + t + 1);
  }
  return prefix_mask(visible, n_past + T);
}

// One prefill: T tokens are written behind n_past cached positions of one layer, then attend over
// n_past + T keys.
struct PrefillCase {
  const char* name;
  // Rows of the layer taken as already filled; their contents are whatever the fresh rig holds.
  int n_past;
  int T;
  // A layer above 0 makes the layer offset count: a write that ignored it would land in layer 0
  // and fail the cache checks.
  int layer;
  // False in the cases with one query and one key, where a causal mask would hide nothing.
  bool masked;
  bool flash;
  ggml_type cache_type;
  bool biases;
};

// Runs the graph, then rebuilds its result with plain loops from the same weights and the cache as
// it was before. Both the attention output and the cache contents are compared.
TEST(EncdecBlockPrefill, WritesItsPositionsAndAttendsOverThePrefix) {
  const PrefillCase cases[] = {
      {"first token, no mask, flash", 0, 1, 0, false, true, GGML_TYPE_F32, true},
      {"first token, no mask, softmax", 0, 1, 1, false, false, GGML_TYPE_F16, true},
      {"three after two, flash f32", 2, 3, 1, true, true, GGML_TYPE_F32, true},
      {"three after two, flash f16", 2, 3, 1, true, true, GGML_TYPE_F16, true},
      {"three after two, softmax f32", 2, 3, 1, true, false, GGML_TYPE_F32, true},
      {"three after two, softmax f16", 2, 3, 1, true, false, GGML_TYPE_F16, true},
      {"no biases", 1, 2, 0, true, false, GGML_TYPE_F32, false},
      {"last positions of the context", 5, 3, 1, true, true, GGML_TYPE_F32, true},
  };
  for (const PrefillCase& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionRig rig({.cache_type = c.cache_type, .n_ctx = kCtx, .biases = c.biases});
    ASSERT_TRUE(rig.ready());
    // Taken before the graph runs, because computing it writes into the cache. The copies serve
    // twice: as the older keys and values the reference attends over, and as the expected contents
    // of untouched rows.
    const std::vector<float> k_before = rig.read(rig.cache().kv_self_k);
    const std::vector<float> v_before = rig.read(rig.cache().kv_self_v);
    const std::vector<float> hidden = random_values(std::size_t{kDModel} * c.T, 1.0f, 99);
    const std::vector<float> mask = c.masked ? causal_mask(c.n_past, c.T) : std::vector<float>{};

    GraphRun run(rig);
    ggml_tensor* mask_tensor = nullptr;
    if (c.masked) {
      // The flash path wants F16; the soft-max path takes the F32 mask as the families build it.
      mask_tensor = c.flash ? run.f16({c.n_past + c.T, c.T}, mask) : run.f32({c.n_past + c.T, c.T}, mask);
    }
    ggml_tensor* out = prefill(run, rig, run.f32({kDModel, c.T}, hidden), mask_tensor, c.layer, c.n_past, c.T, c.flash);
    const std::vector<float> got = run.compute(out);

    const Projected p = project(rig.host(), hidden, c.T);
    // Offsets count elements, not bytes. For layer 1, n_past 2 and T 3 the layer starts at row 8,
    // the write covers rows 10 to 12, and attention reads rows 8 to 12, each kDModel wide.
    const std::int64_t layer_start = std::int64_t{c.layer} * kCtx * kDModel;
    const std::int64_t write_start = layer_start + std::int64_t{c.n_past} * kDModel;
    std::vector<float> k_expected = k_before;
    std::vector<float> v_expected = v_before;
    // The reference must attend over the new rows too, so they go in before slicing. They pass
    // through rig.stored here and in the cache checks below, so both use the same values.
    put(k_expected, write_start, rig.stored(p.k));
    put(v_expected, write_start, rig.stored(p.v));
    const int n_keys = c.n_past + c.T;
    const std::int64_t n_values = std::int64_t{n_keys} * kDModel;
    const std::vector<float> attended =
        attention(p.q, slice(k_expected, layer_start, n_values), slice(v_expected, layer_start, n_values), mask,
                  kDModel, kHeads, c.T, n_keys);
    // The tolerance follows the cache type, since F16 elements hold the keys and values less
    // exactly than F32.
    EXPECT_LE(max_abs_diff(got, output(rig.host(), attended, c.T)), output_tolerance(c.cache_type));
    // Given the earlier contents and the single range that may change, this also catches a write
    // that spills into other rows or the other layer.
    expect_cache(rig.read(rig.cache().kv_self_k), k_before, {{write_start, rig.stored(p.k)}}, c.cache_type, "keys");
    expect_cache(rig.read(rig.cache().kv_self_v), v_before, {{write_start, rig.stored(p.v)}}, c.cache_type, "values");
  }
}

// One decoding step: a single token is written at row `index` and attends over the first n_kv rows
// of its layer.
struct StepCase {
  const char* name;
  int index;
  // Independent of `index`: with index 4 and n_kv 6 the query also reads row 5, which this step
  // does not write.
  int n_kv;
  int layer;
  int hidden_position;  // a position the mask hides, or -1 for no mask
  bool flash;
  ggml_type cache_type;
  // Picks the mask's element type; it has no effect when hidden_position is -1, as no mask is
  // built then.
  bool f32_mask;
};

// Same method as the prefill test, with one query and the row to write given as data.
TEST(EncdecBlockStep, WritesTheIndexedRowAndAttendsOverNkvRows) {
  const StepCase cases[] = {
      {"row 5 of 6, flash f32", 5, 6, 1, -1, true, GGML_TYPE_F32, false},
      {"row 5 of 6, softmax f32", 5, 6, 1, -1, false, GGML_TYPE_F32, false},
      {"row 5 of 6, flash f16", 5, 6, 0, -1, true, GGML_TYPE_F16, false},
      {"row 5 of 6, softmax f16", 5, 6, 0, -1, false, GGML_TYPE_F16, false},
      {"masked row 2, flash", 4, 6, 1, 2, true, GGML_TYPE_F32, false},
      {"masked row 2, softmax f32 mask", 4, 6, 1, 2, false, GGML_TYPE_F32, true},
      {"first row alone", 0, 1, 1, -1, true, GGML_TYPE_F32, false},
      {"last row of the context", 7, 8, 1, -1, false, GGML_TYPE_F16, false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    AttentionRig rig({.cache_type = c.cache_type, .n_ctx = kCtx});
    ASSERT_TRUE(rig.ready());
    const std::vector<float> k_before = rig.read(rig.cache().kv_self_k);
    const std::vector<float> v_before = rig.read(rig.cache().kv_self_v);
    const std::vector<float> hidden = random_values(kDModel, 1.0f, 5);
    std::vector<float> mask;
    if (c.hidden_position >= 0) {
      // A prefix mask cannot hide a row in the middle, so it starts with all n_kv rows visible and
      // one entry is then set to minus infinity, which the soft-max turns into weight zero.
      mask = prefix_mask({c.n_kv}, c.n_kv);
      mask[static_cast<std::size_t>(c.hidden_position)] = -std::numeric_limits<float>::infinity();
    }

    GraphRun run(rig);
    ggml_tensor* mask_tensor = nullptr;
    if (!mask.empty()) {
      mask_tensor = c.f32_mask ? run.f32({c.n_kv, 1}, mask) : run.f16({c.n_kv, 1}, mask);
    }
    // The row index enters as an I64 tensor, whereas the layer and n_kv are plain arguments used
    // while building the graph.
    ggml_tensor* out =
        step(run, rig, run.f32({kDModel, 1}, hidden), mask_tensor, run.i64({1}, {c.index}), c.layer, c.n_kv, c.flash);
    const std::vector<float> got = run.compute(out);

    const Projected p = project(rig.host(), hidden, 1);
    const std::int64_t layer_start = std::int64_t{c.layer} * kCtx * kDModel;
    // Index 7 in layer 1 is row 15 of the whole cache, the last row that layer owns.
    const std::int64_t row_start = layer_start + std::int64_t{c.index} * kDModel;
    std::vector<float> k_expected = k_before;
    std::vector<float> v_expected = v_before;
    put(k_expected, row_start, rig.stored(p.k));
    put(v_expected, row_start, rig.stored(p.v));
    const std::vector<float> attended =
        attention(p.q, slice(k_expected, layer_start, std::int64_t{c.n_kv} * kDModel),
                  slice(v_expected, layer_start, std::int64_t{c.n_kv} * kDModel), mask, kDModel, kHeads, 1, c.n_kv);
    EXPECT_LE(max_abs_diff(got, output(rig.host(), attended, 1)), output_tolerance(c.cache_type));
    expect_cache(rig.read(rig.cache().kv_self_k), k_before, {{row_start, rig.stored(p.k)}}, c.cache_type, "keys");
    expect_cache(rig.read(rig.cache().kv_self_v), v_before, {{row_start, rig.stored(p.v)}}, c.cache_type, "values");
  }
}

// What a decode of five tokens leaves behind: the outputs of every position and both caches.
struct DecodeTrace {
  // Position after position, kDModel values each, so traces from differently split decodes line
  // up.
  std::vector<float> outputs;
  std::vector<float> keys;
  std::vector<float> values;
};

// Both decodes write to this layer; the caches are still compared in full, so the rigs must start
// with equal contents.
constexpr int kLayer = 1;
constexpr int kTokens = 5;

// The fixed seed gives both decodes the same input although each calls this on its own.
std::vector<float> decode_hidden() { return random_values(std::size_t{kDModel} * kTokens, 1.0f, 31); }

// The reference decode: all tokens go through one graph with a square causal mask and nothing
// cached before them.
DecodeTrace one_prefill(ggml_type cache_type, bool flash) {
  AttentionRig rig({.cache_type = cache_type, .n_ctx = kCtx});
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a trace.
  EXPECT_TRUE(rig.ready());
  GraphRun run(rig);
  const std::vector<float> mask = causal_mask(0, kTokens);
  ggml_tensor* mask_tensor = flash ? run.f16({kTokens, kTokens}, mask) : run.f32({kTokens, kTokens}, mask);
  DecodeTrace trace;
  trace.outputs = run.compute(
      prefill(run, rig, run.f32({kDModel, kTokens}, decode_hidden()), mask_tensor, kLayer, 0, kTokens, flash));
  // Read after compute, which is what fills the rows.
  trace.keys = rig.read(rig.cache().kv_self_k);
  trace.values = rig.read(rig.cache().kv_self_v);
  return trace;
}

// A prefill of the first three tokens, then one step for each of the last two.
DecodeTrace prefill_then_steps(ggml_type cache_type, bool flash) {
  constexpr int kPrompt = 3;
  AttentionRig rig({.cache_type = cache_type, .n_ctx = kCtx});
  EXPECT_TRUE(rig.ready());
  const std::vector<float> hidden = decode_hidden();
  DecodeTrace trace;
  {
    // The graph run ends with this block, but the rig lives on, so the steps below find rows 0 to
    // 2 in its cache.
    GraphRun run(rig);
    const std::vector<float> mask = causal_mask(0, kPrompt);
    ggml_tensor* mask_tensor = flash ? run.f16({kPrompt, kPrompt}, mask) : run.f32({kPrompt, kPrompt}, mask);
    trace.outputs = run.compute(prefill(run, rig, run.f32({kDModel, kPrompt}, slice(hidden, 0, kDModel * kPrompt)),
                                        mask_tensor, kLayer, 0, kPrompt, flash));
  }
  // Steps must go in order, as each reads the rows written before it. Position 3 attends over 4
  // rows and position 4 over 5; later rows are outside n_kv, so no mask is needed.
  for (int position = kPrompt; position < kTokens; ++position) {
    GraphRun run(rig);
    ggml_tensor* token = run.f32({kDModel, 1}, slice(hidden, std::int64_t{position} * kDModel, kDModel));
    const std::vector<float> out =
        run.compute(step(run, rig, token, nullptr, run.i64({1}, {position}), kLayer, position + 1, flash));
    // Appended behind the prompt's three outputs to match the order of a single prefill.
    trace.outputs.insert(trace.outputs.end(), out.begin(), out.end());
  }
  trace.keys = rig.read(rig.cache().kv_self_k);
  trace.values = rig.read(rig.cache().kv_self_v);
  return trace;
}

// Splitting a decode must not change it: each position sees the same keys either way. Agreement is
// within a small tolerance, not bit for bit, since the two graphs may round differently.
TEST(EncdecBlockStep, PrefillFollowedByStepsMatchesOneLongerPrefill) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::string(type_name(type)) + (flash ? " flash" : " softmax"));
      const DecodeTrace whole = one_prefill(type, flash);
      const DecodeTrace stepped = prefill_then_steps(type, flash);
      EXPECT_LE(max_abs_diff(stepped.outputs, whole.outputs), 1e-5f);
      EXPECT_LE(max_abs_diff(stepped.keys, whole.keys), 1e-6f);
      EXPECT_LE(max_abs_diff(stepped.values, whole.values), 1e-6f);
    }
  }
}

}  // namespace

}  // namespace transcribe
