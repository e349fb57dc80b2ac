// The flash-only batched builders on a fake GPU device (weights and caches in its memory,
// inputs crossing from the CPU): batched prefill and batched steps against the reference and
// against the single-sequence builders, the cache slices they write, the refusal of the
// non-flash path, and a layer built on that refusal.
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transcribe {

namespace {

using namespace causal_lm::testing;
using causal_lm::HParams;
using causal_lm::KvCache;
using transcribe::testing::LogCapture;

// The number of cache rows each sequence owns. A slice starts at (layer x sequences + sequence) x
// 8, so the row arithmetic in the tests depends on this value.
constexpr std::int32_t kBatchCtx = 8;
constexpr std::int32_t kBatchLayers = 2;
// The last layer, not the first: at layer 0 the layer term of a cache offset is zero, and a
// builder that ignored it would still pass.
constexpr std::int32_t kBatchLayer = 1;
// Values in one cache row: the product of the 2 and the 4 that the tests give to the cache
// initialisers. It must change along with them.
constexpr std::int64_t kBatchKvw = 8;

// Owns one fake GPU, one CPU back end and a scheduler over both, rebuilt for each test. Weights
// and caches are placed on gpu_ by the tests, while graphs go through sched_.
class BatchedBlocks : public ::testing::Test {
 protected:
  BatchedBlocks() {
    ggml_fake_devices::DeviceConfig config;
    config.name = "FakeGPU0";
    // Registration comes first because it yields the device that the back end is then initialised
    // from.
    device_ = ggml_fake_devices::register_device(config);
    gpu_ = ggml_backend_dev_init(device_, nullptr);
    cpu_ = ggml_backend_cpu_init();
    // Order is priority for the scheduler: the GPU is preferred, and ggml requires the CPU back
    // end to be the last one as the fallback.
    ggml_backend_t backends[2] = {gpu_, cpu_};
    sched_ = ggml_backend_sched_new(backends, nullptr, 2, 4096, false, true);
  }
  // The tests free their weights and caches first; the fake device goes last.
  ~BatchedBlocks() override {
    // The scheduler refers to both back ends, so it goes before they do.
    ggml_backend_sched_free(sched_);
    ggml_backend_free(gpu_);
    ggml_backend_free(cpu_);
    ggml_fake_devices::reset();
  }

  // Kept beside the back end so that a test can read the device's compute counter.
  ggml_backend_dev_t device_;
  ggml_backend_t gpu_;
  ggml_backend_t cpu_;
  ggml_backend_sched_t sched_;
  const HParams hp_ = tiny_hparams();
};

// Puts the rows of b after those of a, which is the layout of a batched prefill: with four tokens
// each, token t of utterance b is row b x 4 + t.
Matrix joined(const Matrix& a, const Matrix& b) {
  Matrix all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Runs two prompts of equal length through layer 1 in one graph. It then checks the outputs, the
// rows written for each utterance, and that the rows beyond them stayed zero.
TEST_F(BatchedBlocks, BatchedPrefillMatchesEachUtteranceAndWritesItsSlice) {
  const HostLayer host = random_layer(21, true, false);
  {
    DeviceLayer layer(gpu_, host);
    KvCache cache;
    // Room for three utterances; the batch uses the first two.
    ASSERT_TRUE(causal_lm::kv_init_batched(cache, gpu_, kBatchCtx, 2, 4, kBatchLayers, 3, 0));
    const Matrix xa = random_hidden(31, 4);
    const Matrix xb = random_hidden(32, 4);
    // Each utterance gets a reference computed on its own, so any leak between the two in the
    // batch shows as a difference.
    const Reference refs[2] = {reference_layer(host, hp_, xa), reference_layer(host, hp_, xb)};

    GraphRunner g(sched_);
    // The last visible position for each of the four token rows: row 2 may look at positions 0 to
    // 2.
    const std::vector<std::int32_t> causal{0, 1, 2, 3};
    // Both prompts have the same length, so they share one list of positions, while the cache rows
    // are given per utterance as a 4 x 2 tensor. Those row numbers restart at 0 for utterance 1,
    // since they count within its own slice. The final argument selects the flash path, the only
    // one this builder accepts.
    ggml_tensor* out = causal_lm::block_prefill_batched(
        g.ctx(), g.graph(), g.hidden(joined(xa, xb), 4, 2), layer.weights, hp_, cache, kBatchLayer, 4, 2,
        g.mask(GGML_TYPE_F16, 4, {causal, causal}), g.i32({0, 1, 2, 3}), g.i64({0, 1, 2, 3, 0, 1, 2, 3}, 4, 2), true);
    ASSERT_NE(out, nullptr);
    // Taken before the run so that the later comparison proves the fake GPU computed something;
    // correct values alone could also come from a graph that ran wholly on the CPU.
    const int computes_before = ggml_fake_devices::stats(device_).graph_computes;
    std::vector<float> values;
    ASSERT_TRUE(g.run(out, values));
    EXPECT_GT(ggml_fake_devices::stats(device_).graph_computes, computes_before);
    // Two utterances of four tokens, each a column of kHidden values.
    ASSERT_EQ(values.size(), 8u * kHidden);
    for (std::int64_t b = 0; b < 2; ++b) {
      for (std::int64_t t = 0; t < 4; ++t) {
        const std::string what = "utterance " + std::to_string(b) + " token " + std::to_string(t);
        // Utterance 1, token 2 is column 1 x 4 + 2 = 6 of the flattened output.
        expect_close(column(values, kHidden, b * 4 + t), refs[b].out[t], 1e-4f, what);
      }
      // Utterance b of layer 1 starts at row ((1 x 3) + b) x 8.
      const Matrix keys = read_cache_rows(cache.k, kBatchKvw, (kBatchLayer * 3 + b) * kBatchCtx, kBatchCtx);
      const Matrix vals = read_cache_rows(cache.v, kBatchKvw, (kBatchLayer * 3 + b) * kBatchCtx, kBatchCtx);
      for (std::size_t p = 0; p < 4; ++p) {
        expect_close(keys[p], refs[b].keys[p], 1e-5f, "key row " + std::to_string(p));
        expect_close(vals[p], refs[b].values[p], 1e-5f, "value row " + std::to_string(p));
      }
      // Row 4 is the first one after the prompt, so a prefill that wrote too many rows would be
      // caught here.
      EXPECT_EQ(keys[4], std::vector<float>(kBatchKvw, 0.0f));
    }
    // The unused third sequence of layer 1 begins at row (3 + 2) x 8 = 40. A batch of two must
    // leave it untouched although the cache has room for it.
    const Matrix third = read_cache_rows(cache.k, kBatchKvw, (kBatchLayer * 3 + 2) * kBatchCtx, kBatchCtx);
    EXPECT_EQ(third[0], std::vector<float>(kBatchKvw, 0.0f));
    causal_lm::kv_free(cache);
  }
}

// Prefills two prompts of different lengths one at a time, then advances both together by two
// steps. Outputs are compared with a reference over the whole sequence and, for utterance 0, with
// the single-sequence step builder.
TEST_F(BatchedBlocks, BatchedStepsAtDifferentPositionsMatchTheSingleStep) {
  for (const std::int32_t kv_type : {0, 1}) {
    SCOPED_TRACE(kv_type == 0 ? "F32 cache" : "F16 cache");
    // Half precision rounds the stored keys and values, so results from that cache can only be
    // held to a looser bound.
    const float tolerance = kv_type == 0 ? 1e-4f : 1e-2f;
    const HostLayer host = random_layer(22, true, true);
    DeviceLayer layer(gpu_, host);
    // Five tokens are a prompt of three plus two steps; the four of xb are a prompt of two plus
    // two steps.
    const Matrix xa = random_hidden(41, 5);
    const Matrix xb = random_hidden(42, 4);
    // Computed over the full sequences at once: its output at position p is what a step feeding
    // token p on top of the cache has to reproduce.
    const Reference ref_a = reference_layer(host, hp_, xa);
    const Reference ref_b = reference_layer(host, hp_, xb);

    // Utterance 0 has a prompt of three, utterance 1 of two; each prefilled into its own
    // sequence of the batched cache.
    KvCache cache;
    ASSERT_TRUE(causal_lm::kv_init_batched(cache, gpu_, kBatchCtx, 2, 4, kBatchLayers, 2, kv_type));
    // The single-sequence reference path: a cache of its own for utterance 0.
    KvCache single;
    // Uses the same kv_type as the batched cache, so both lose the same precision and can be
    // compared tightly.
    ASSERT_TRUE(causal_lm::kv_init(single, gpu_, kBatchCtx, 2, 4, kBatchLayers, kv_type));
    // Returns nothing because gtest's fatal assertions need a void function; one that fails leaves
    // the lambda and not the test body.
    const auto prefill = [&](const KvCache& target, const Matrix& x, std::int32_t seq, std::int32_t n_seq) {
      const auto T = static_cast<std::int32_t>(x.size());
      std::vector<std::int32_t> positions;
      for (std::int32_t t = 0; t < T; ++t) {
        positions.push_back(t);
      }
      GraphRunner g(sched_);
      // The positions serve twice, as position inputs and as the causal mask rows. The sequence
      // index and count in the options choose the slice of the target cache.
      ggml_tensor* out = causal_lm::block_prefill(g.ctx(), g.graph(), g.hidden(x, T, 1), layer.weights, hp_, target,
                                                  kBatchLayer, T, g.mask(GGML_TYPE_F16, T, {positions}),
                                                  g.i32(positions), causal_lm::PrefillOptions{1, 0, seq, n_seq});
      ASSERT_NE(out, nullptr);
      std::vector<float> values;
      ASSERT_TRUE(g.run(out, values));
    };
    // The sequence count passed last matches the one each cache was made with: 2 for the batched
    // cache, 1 for the single one.
    prefill(cache, Matrix(xa.begin(), xa.begin() + 3), 0, 2);
    prefill(cache, Matrix(xb.begin(), xb.begin() + 2), 1, 2);
    prefill(single, Matrix(xa.begin(), xa.begin() + 3), 0, 1);

    for (std::int32_t step = 0; step < 2; ++step) {
      // The two utterances stay one position apart: the first step feeds positions 3 and 2, the
      // second 4 and 3.
      const std::int32_t pa = 3 + step;
      const std::int32_t pb = 2 + step;
      GraphRunner g(sched_);
      // A step carries one token per utterance, so the hidden state is two columns, and position,
      // mask row and cache row differ per column. The mask spans the whole context of 8 because a
      // step attends to the cache and not just to its own token.
      ggml_tensor* out = causal_lm::block_step_batched(
          g.ctx(), g.graph(), g.hidden({xa[pa], xb[pb]}, 2, 1), layer.weights, hp_, cache, kBatchLayer, kBatchCtx, 2,
          g.mask(GGML_TYPE_F16, kBatchCtx, {{pa}, {pb}}), g.i32({pa, pb}), g.i64({pa, pb}, 1, 2), true);
      ASSERT_NE(out, nullptr);
      std::vector<float> values;
      ASSERT_TRUE(g.run(out, values));
      // Column b of the output belongs to utterance b, and the reference is read at that
      // utterance's own position.
      expect_close(column(values, kHidden, 0), ref_a.out[pa], tolerance, "utterance 0 step " + std::to_string(step));
      expect_close(column(values, kHidden, 1), ref_b.out[pb], tolerance, "utterance 1 step " + std::to_string(step));

      // The same token of utterance 0 goes through the single-sequence builder in a graph of its
      // own, which also advances the separate cache for the next round.
      GraphRunner s(sched_);
      ggml_tensor* one = causal_lm::block_step(s.ctx(), s.graph(), s.hidden({xa[pa]}, 1, 1), layer.weights, hp_, single,
                                               kBatchLayer, kBatchCtx, s.mask(GGML_TYPE_F16, kBatchCtx, {{pa}}),
                                               s.i32({pa}), s.i64({pa}, 1, 1), true);
      ASSERT_NE(one, nullptr);
      std::vector<float> single_values;
      ASSERT_TRUE(s.run(one, single_values));
      // Tight even for the F16 cache, since both paths read keys and values rounded in the same
      // way.
      expect_close(column(values, kHidden, 0), single_values, 1e-5f, "batched against single step");
    }
    // Each utterance's steps landed at its own n_past rows of its own slice.
    const Matrix keys_a = read_cache_rows(cache.k, kBatchKvw, (kBatchLayer * 2 + 0) * kBatchCtx, kBatchCtx);
    const Matrix keys_b = read_cache_rows(cache.k, kBatchKvw, (kBatchLayer * 2 + 1) * kBatchCtx, kBatchCtx);
    const float cache_tolerance = kv_type == 0 ? 1e-5f : 5e-3f;
    // Rows 0 to 2 came from the prefill, rows 3 and 4 from the steps.
    for (std::size_t p = 0; p < 5; ++p) {
      expect_close(keys_a[p], ref_a.keys[p], cache_tolerance, "utterance 0 key row " + std::to_string(p));
    }
    // Here two rows were prefilled and two were stepped.
    for (std::size_t p = 0; p < 4; ++p) {
      expect_close(keys_b[p], ref_b.keys[p], cache_tolerance, "utterance 1 key row " + std::to_string(p));
    }
    // The first row after each utterance's last write must still be zero. The rows differ, 5 and
    // 4, because the prompts did.
    EXPECT_EQ(keys_a[5], std::vector<float>(kBatchKvw, 0.0f));
    EXPECT_EQ(keys_b[4], std::vector<float>(kBatchKvw, 0.0f));
    causal_lm::kv_free(cache);
    causal_lm::kv_free(single);
  }
}

// A refused builder returns null and logs an error. Handing that null to the next layer must give
// null and a second message, so a stack of layers can be built without a check after each one.
TEST_F(BatchedBlocks, NonFlashBatchedPathsAreRefusedAndALayerOnTheRefusalFailsCleanly) {
  const HostLayer host = random_layer(23, false, false);
  DeviceLayer layer(gpu_, host);
  KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init_batched(cache, gpu_, kBatchCtx, 2, 4, kBatchLayers, 2, 0));
  // Shared by the four builder calls below; no graph is run here.
  GraphRunner g(sched_);
  const std::vector<std::int32_t> causal{0, 1, 2};

  LogCapture log;
  ggml_tensor* prefill = causal_lm::block_prefill_batched(
      g.ctx(), g.graph(), g.hidden(random_hidden(1, 6), 3, 2), layer.weights, hp_, cache, 0, 3, 2,
      g.mask(GGML_TYPE_F16, 3, {causal, causal}), g.i32({0, 1, 2}), g.i64({0, 1, 2, 0, 1, 2}, 3, 2), false);
  EXPECT_EQ(prefill, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported")) << log.joined();
  // This call asks for the flash path, so the null input from the refused layer is the reason left
  // for it to fail.
  ggml_tensor* next = causal_lm::block_prefill_batched(g.ctx(), g.graph(), prefill, layer.weights, hp_, cache, 1, 3, 2,
                                                       g.mask(GGML_TYPE_F16, 3, {causal, causal}), g.i32({0, 1, 2}),
                                                       g.i64({0, 1, 2, 0, 1, 2}, 3, 2), true);
  EXPECT_EQ(next, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: invalid args (no input hidden state)"))
      << log.joined();

  // Drops the prefill messages so that the count at the end covers the two step calls alone.
  log.clear();
  ggml_tensor* step = causal_lm::block_step_batched(
      g.ctx(), g.graph(), g.hidden(random_hidden(2, 2), 2, 1), layer.weights, hp_, cache, 0, kBatchCtx, 2,
      g.mask(GGML_TYPE_F16, kBatchCtx, {{3}, {3}}), g.i32({3, 3}), g.i64({3, 3}, 1, 2), false);
  EXPECT_EQ(step, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported"))
      << log.joined();
  // As with the prefill, layer 1 receives the null result of layer 0 together with otherwise
  // usable step inputs.
  ggml_tensor* next_step = causal_lm::block_step_batched(g.ctx(), g.graph(), step, layer.weights, hp_, cache, 1,
                                                         kBatchCtx, 2, g.mask(GGML_TYPE_F16, kBatchCtx, {{3}, {3}}),
                                                         g.i32({3, 3}), g.i64({3, 3}, 1, 2), true);
  EXPECT_EQ(next_step, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: invalid args (no input hidden state)"))
      << log.joined();
  // One message per refused call: the second layer reports its missing input without repeating the
  // first layer's error.
  EXPECT_EQ(log.lines().size(), 2u) << log.joined();
  causal_lm::kv_free(cache);
}

}  // namespace

}  // namespace transcribe
