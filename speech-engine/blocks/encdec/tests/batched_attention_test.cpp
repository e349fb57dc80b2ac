// One decode step for each utterance of a batch: the batched self-attention with its per-utterance
// cache writes and the batched cross-attention, against the loop reference and against single
// runs, on the CPU and on a fake GPU (these builders exist for GPU back ends).
#include "speech-engine/blocks/encdec/tests/builder_calls.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using namespace encdec_test;

constexpr int kBatch = 3;
constexpr int kBatchCtx = 8;
// The second of two layers, so that a builder ignoring the layer offset would read and write the
// wrong slice.
constexpr int kBatchLayer = 1;
constexpr int kBatchLayers = 2;
constexpr int kFrames = 5;

// One test configuration: the backend and the cache's element type. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct Placement {
  const char* name;
  bool fake_gpu;
  ggml_type cache_type;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Placement& placement, std::ostream* os) { *os << placement.name; }

// Registers a fake GPU before the test body when the placement asks for one, and resets the fake
// devices afterwards. Rigs are local to the test bodies, so their backends are gone before
// TearDown runs. With a CPU placement device_ stays null, which makes the rig use the CPU alone.
class EncdecBatched : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    if (GetParam().fake_gpu) {
      device_ = ggml_fake_devices::register_device(ggml_fake_devices::DeviceConfig{});
    }
  }
  void TearDown() override {
    if (device_ != nullptr) {
      ggml_fake_devices::reset();
    }
  }
  // The single-utterance rigs differ from the batched one only in n_batch. Weight shapes do not
  // depend on it and the seed is the default, so both kinds of rig get identical weights.
  RigOptions options(int n_batch, int T_enc = kFrames) const {
    return {.cache_type = GetParam().cache_type,
            .n_layers = kBatchLayers,
            .n_ctx = kBatchCtx,
            .n_batch = n_batch,
            .T_enc = T_enc,
            .device = device_};
  }
  // The fake GPU took part in the computations and refused none.
  void expect_device_used(int computes_before) const {
    if (device_ == nullptr) {
      return;
    }
    const ggml_fake_devices::DeviceStats stats = ggml_fake_devices::stats(device_);
    // Results alone would not show whether the device was used, as the CPU could have computed the
    // same numbers; the count has to rise.
    EXPECT_GT(stats.graph_computes, computes_before);
    EXPECT_EQ(stats.refused_graphs, 0);
  }
  int computes() const { return device_ == nullptr ? 0 : ggml_fake_devices::stats(device_).graph_computes; }

  ggml_backend_dev_t device_ = nullptr;
};

std::vector<float> column(const std::vector<float>& values, int b) {
  return slice(values, std::int64_t{b} * kDModel, kDModel);
}

// Mirrors the batched self-cache layout. Layer 1, utterance 2 starts at (1 * 3 + 2) * 8 * 8 = 320.
std::int64_t self_slice(int layer, int b) { return (std::int64_t{layer} * kBatch + b) * kBatchCtx * kDModel; }

// Each utterance writes a different row and may see positions up to and including it.
const std::vector<std::int64_t> kRows = {5, 2, 3};
// One more than the highest row in kRows, so the keys read just include row 5, while rows 6 and 7
// of the context stay outside.
constexpr int kKeys = 6;

// The visible counts are the entries of kRows plus one: an utterance writing row 2 sees positions
// 0 to 2, its new key among them.
std::vector<float> self_mask() { return prefix_mask({6, 3, 4}, kKeys); }

// Predicts the cache by placing the projected keys and values into a copy of its former contents,
// then runs the reference attention on each utterance's slice of that prediction. The output shows
// that reading happens after writing, and the cache comparison shows where the writes landed.
TEST_P(EncdecBatched, StepWritesEachUtterancesRowInItsOwnSlice) {
  AttentionRig rig(options(kBatch));
  ASSERT_TRUE(rig.ready());
  // Read before the run, which changes the cache in place.
  const std::vector<float> k_before = rig.read(rig.cache().kv_self_k);
  const std::vector<float> v_before = rig.read(rig.cache().kv_self_v);
  const std::vector<float> hidden = random_values(std::size_t{kDModel} * kBatch, 1.0f, 41);
  const std::vector<float> mask = self_mask();
  const int computes_before = computes();

  GraphRun run(rig);
  const std::vector<float> got =
      run.compute(step_batched(run, rig, run.f32({kDModel, kBatch}, hidden), run.f16({kKeys, 1, 1, kBatch}, mask),
                               run.i64({1, kBatch}, kRows), kBatchLayer, kKeys, kBatch));
  expect_device_used(computes_before);

  const Projected p = project(rig.host(), hidden, kBatch);
  std::vector<float> k_expected = k_before;
  std::vector<float> v_expected = v_before;
  std::vector<Written> k_written;
  std::vector<Written> v_written;
  for (int b = 0; b < kBatch; ++b) {
    // Utterance 1 writes row 2 of its slice in layer 1, which is element 256 + 2 * 8 = 272.
    const std::int64_t row = self_slice(kBatchLayer, b) + kRows[static_cast<std::size_t>(b)] * kDModel;
    // Rounded as the cache stores it, because the builder attends over the stored key and not over
    // the exact projection.
    k_written.push_back({row, rig.stored(column(p.k, b))});
    v_written.push_back({row, rig.stored(column(p.v, b))});
    put(k_expected, row, k_written.back().values);
    put(v_expected, row, v_written.back().values);
  }
  ASSERT_EQ(got.size(), std::size_t{kDModel} * kBatch);
  for (int b = 0; b < kBatch; ++b) {
    SCOPED_TRACE("utterance " + std::to_string(b));
    const std::int64_t start = self_slice(kBatchLayer, b);
    // Uses the predicted cache after the write, cut to the first kKeys positions of this
    // utterance's slice.
    const std::vector<float> attended =
        attention(column(p.q, b), slice(k_expected, start, std::int64_t{kKeys} * kDModel),
                  slice(v_expected, start, std::int64_t{kKeys} * kDModel), slice(mask, std::int64_t{b} * kKeys, kKeys),
                  kDModel, kHeads, 1, kKeys);
    EXPECT_LE(max_abs_diff(column(got, b), output(rig.host(), attended, 1)), output_tolerance(GetParam().cache_type));
  }
  // Gets the former contents and the three written rows for the full tensor, covering both layers
  // and all utterances.
  expect_cache(rig.read(rig.cache().kv_self_k), k_before, k_written, GetParam().cache_type, "keys");
  expect_cache(rig.read(rig.cache().kv_self_v), v_before, v_written, GetParam().cache_type, "values");
}

// Repeats each utterance alone with the single-step builder, starting from the same cache
// contents, and expects the same output and the same cache afterwards. Weights already agree
// through the common seed; cache contents do not, since the tensors differ in size, and are copied
// over slice by slice.
TEST_P(EncdecBatched, StepAgreesWithSingleSteps) {
  AttentionRig batched(options(kBatch));
  ASSERT_TRUE(batched.ready());
  const std::vector<float> hidden = random_values(std::size_t{kDModel} * kBatch, 1.0f, 43);
  const std::vector<float> mask = self_mask();
  // Taken before the batched step, so the single runs start from the state the batch started from.
  const std::vector<float> k_all = batched.read(batched.cache().kv_self_k);
  const std::vector<float> v_all = batched.read(batched.cache().kv_self_v);
  std::vector<float> got;
  {
    GraphRun run(batched);
    got =
        run.compute(step_batched(run, batched, run.f32({kDModel, kBatch}, hidden), run.f16({kKeys, 1, 1, kBatch}, mask),
                                 run.i64({1, kBatch}, kRows), kBatchLayer, kKeys, kBatch));
  }
  ASSERT_EQ(got.size(), std::size_t{kDModel} * kBatch);
  const std::vector<float> k_after = batched.read(batched.cache().kv_self_k);
  const std::vector<float> v_after = batched.read(batched.cache().kv_self_v);

  for (int b = 0; b < kBatch; ++b) {
    SCOPED_TRACE("utterance " + std::to_string(b));
    // A single cache holding this utterance's slices of both layers.
    AttentionRig single(options(1));
    ASSERT_TRUE(single.ready());
    std::vector<float> k_single(static_cast<std::size_t>(kBatchLayers) * kBatchCtx * kDModel);
    std::vector<float> v_single(k_single.size());
    for (int layer = 0; layer < kBatchLayers; ++layer) {
      // In a cache for one utterance the layers are 64 elements apart, whereas in the batched
      // cache the same utterance's layers are 3 * 64 apart.
      const std::int64_t to = std::int64_t{layer} * kBatchCtx * kDModel;
      put(k_single, to, slice(k_all, self_slice(layer, b), std::int64_t{kBatchCtx} * kDModel));
      put(v_single, to, slice(v_all, self_slice(layer, b), std::int64_t{kBatchCtx} * kDModel));
    }
    single.write(single.cache().kv_self_k, k_single);
    single.write(single.cache().kv_self_v, v_single);

    GraphRun run(single);
    // The last argument selects the flash path, the one the batched builder always takes.
    const std::vector<float> one =
        run.compute(step(run, single, run.f32({kDModel, 1}, column(hidden, b)),
                         run.f16({kKeys, 1}, slice(mask, std::int64_t{b} * kKeys, kKeys)),
                         run.i64({1}, {kRows[static_cast<std::size_t>(b)]}), kBatchLayer, kKeys, true));
    // A small tolerance, because batched and single computations may round differently.
    EXPECT_LE(max_abs_diff(one, column(got, b)), 1e-5f);
    const std::int64_t n = std::int64_t{kBatchCtx} * kDModel;
    // Compares all eight positions of the slice exactly, including those that neither step should
    // touch.
    EXPECT_EQ(slice(single.read(single.cache().kv_self_k), std::int64_t{kBatchLayer} * n, n),
              slice(k_after, self_slice(kBatchLayer, b), n));
    EXPECT_EQ(slice(single.read(single.cache().kv_self_v), std::int64_t{kBatchLayer} * n, n),
              slice(v_after, self_slice(kBatchLayer, b), n));
  }
}

// Encoder lengths of the three utterances; the cross cache is padded to the longest.
const std::vector<int> kLengths = {5, 3, 4};

// The stride is the padded length for every utterance, however short it is: layer 1, utterance 1
// starts at (1 * 3 + 1) * 5 * 8 = 160.
std::int64_t cross_slice(int layer, int b) { return (std::int64_t{layer} * kBatch + b) * kFrames * kDModel; }

// The padding frames hold random values rather than zeros, so a builder that let a query see
// beyond its utterance's length would give a different output.
TEST_P(EncdecBatched, CrossStepAttendsOverEachUtterancesFramesOnly) {
  AttentionRig rig(options(kBatch));
  ASSERT_TRUE(rig.ready());
  const std::vector<float> k_cache = rig.read(rig.cache().kv_cross_k);
  const std::vector<float> v_cache = rig.read(rig.cache().kv_cross_v);
  const std::vector<float> hidden = random_values(std::size_t{kDModel} * kBatch, 1.0f, 47);
  const std::vector<float> mask = prefix_mask(kLengths, kFrames);
  const int computes_before = computes();

  GraphRun run(rig);
  const std::vector<float> got =
      run.compute(cross_batched(run, rig, run.f32({kDModel, kBatch}, hidden), run.f16({kFrames, 1, 1, kBatch}, mask),
                                kBatchLayer, kFrames, kBatch));
  expect_device_used(computes_before);

  // Only the query is projected. Keys and values come from the cross cache as they are.
  const std::vector<float> q = linear(rig.host().wq, rig.host().bq, hidden, kDModel, kDModel, kBatch);
  ASSERT_EQ(got.size(), std::size_t{kDModel} * kBatch);
  for (int b = 0; b < kBatch; ++b) {
    SCOPED_TRACE("utterance " + std::to_string(b));
    const std::int64_t start = cross_slice(kBatchLayer, b);
    const std::int64_t n = std::int64_t{kFrames} * kDModel;
    const std::vector<float> attended =
        attention(column(q, b), slice(k_cache, start, n), slice(v_cache, start, n),
                  slice(mask, std::int64_t{b} * kFrames, kFrames), kDModel, kHeads, 1, kFrames);
    EXPECT_LE(max_abs_diff(column(got, b), output(rig.host(), attended, 1)), output_tolerance(GetParam().cache_type));
  }
  // Cross-attention only reads its cache, so the contents have to be exactly what they were.
  EXPECT_EQ(rig.read(rig.cache().kv_cross_k), k_cache);
  EXPECT_EQ(rig.read(rig.cache().kv_cross_v), v_cache);
}

// Compares masked attention over padded frames with unpadded attention over each utterance's true
// length. Agreement means that the padding has no influence on the result.
TEST_P(EncdecBatched, CrossStepAgreesWithSingleCrossAttention) {
  AttentionRig batched(options(kBatch));
  ASSERT_TRUE(batched.ready());
  const std::vector<float> hidden = random_values(std::size_t{kDModel} * kBatch, 1.0f, 53);
  const std::vector<float> k_all = batched.read(batched.cache().kv_cross_k);
  const std::vector<float> v_all = batched.read(batched.cache().kv_cross_v);
  std::vector<float> got;
  {
    GraphRun run(batched);
    const DeviceWeights& w = batched.weights();
    // Called by its second name: the same operation.
    got = run.compute(
        transcribe_self_attn_step_batched(run.ctx(), run.f32({kDModel, kBatch}, hidden), batched.cache(),
                                          run.f16({kFrames, 1, 1, kBatch}, prefix_mask(kLengths, kFrames)), w.wq, w.bq,
                                          w.wo, w.bo, kHeads, kDModel, kBatchLayer, kFrames, kBatch));
  }
  ASSERT_EQ(got.size(), std::size_t{kDModel} * kBatch);

  for (int b = 0; b < kBatch; ++b) {
    SCOPED_TRACE("utterance " + std::to_string(b));
    // A single cross cache filled for this utterance's own length, without padding.
    const int length = kLengths[static_cast<std::size_t>(b)];
    // Allocated for kFrames frames, which is enough for any of the three lengths.
    AttentionRig single(options(1));
    ASSERT_TRUE(single.ready());
    // Starting from the current contents keeps the list at the tensor's full size; values behind
    // the packed layers stay random.
    std::vector<float> k_single = single.read(single.cache().kv_cross_k);
    std::vector<float> v_single = single.read(single.cache().kv_cross_v);
    for (int layer = 0; layer < kBatchLayers; ++layer) {
      // Layers are packed by the utterance's own length, as the cross layout uses the length the
      // cache was filled for. With length 3, layer 1 starts at 24 and not at 40.
      const std::int64_t to = std::int64_t{layer} * length * kDModel;
      put(k_single, to, slice(k_all, cross_slice(layer, b), std::int64_t{length} * kDModel));
      put(v_single, to, slice(v_all, cross_slice(layer, b), std::int64_t{length} * kDModel));
    }
    single.write(single.cache().kv_cross_k, k_single);
    single.write(single.cache().kv_cross_v, v_single);

    GraphRun run(single);
    // Passing length as the frame count sets both the keys read and the layer offset, so it must
    // match the packing above.
    const std::vector<float> one =
        run.compute(cross(run, single, run.f32({kDModel, 1}, column(hidden, b)), kBatchLayer, length, true));
    EXPECT_LE(max_abs_diff(one, column(got, b)), 1e-5f);
  }
}

// Crosses both backends with both cache types, so F16 rounding is exercised on each backend.
const Placement kPlacements[] = {
    {"cpu_f32", false, GGML_TYPE_F32},
    {"cpu_f16", false, GGML_TYPE_F16},
    {"fake_gpu_f32", true, GGML_TYPE_F32},
    {"fake_gpu_f16", true, GGML_TYPE_F16},
};

INSTANTIATE_TEST_SUITE_P(Placements, EncdecBatched, ::testing::ValuesIn(kPlacements),
                         [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace transcribe
