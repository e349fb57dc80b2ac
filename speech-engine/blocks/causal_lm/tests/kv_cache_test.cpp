// Cache allocation: sizes, element types, names, zeroed memory, refusals and freeing.
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;

// Checks the life cycle of a KvCache on the CPU back end: allocation by kv_init or
// kv_init_batched, release by kv_free, and a second init over a live cache. The fixture makes one
// back end per test and frees it after the body, so each test must release its cache before it
// returns. The cases run both init functions through the same checks, which holds them to the same
// layout and the same refusals.
class KvCacheTest : public ::testing::Test {
 protected:
  ~KvCacheTest() override { ggml_backend_free(cpu_); }
  ggml_backend_t cpu_ = ggml_backend_cpu_init();
};

bool all_zero(ggml_tensor* t) {
  // Starts from 0xff so that a read which copied nothing would fail the check. Comparing bytes
  // works for F32 and F16 alike.
  std::vector<std::uint8_t> bytes(ggml_nbytes(t), 0xff);
  ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST_F(KvCacheTest, AllocatesZeroedFlatTensorsForEveryLayerAndSequence) {
  struct Case {
    const char* name;
    bool batched;
    std::int32_t n_utterances;
    std::int32_t kv_type;
    ggml_type type;
    const char* k_name;
    const char* v_name;
    std::int32_t n_seq;
  };
  // Type 0 selects F32 and 1 selects F16. The names follow the number of sequences, not the
  // function called: one utterance through kv_init_batched still gets the plain names. The single
  // cases ignore n_utterances.
  const Case cases[] = {
      {"single F32", false, 0, 0, GGML_TYPE_F32, "kv_self_k", "kv_self_v", 1},
      {"single F16", false, 0, 1, GGML_TYPE_F16, "kv_self_k", "kv_self_v", 1},
      {"batched for one utterance keeps the plain names", true, 1, 1, GGML_TYPE_F16, "kv_self_k", "kv_self_v", 1},
      {"batched for three utterances", true, 3, 0, GGML_TYPE_F32, "kv_self_k_batched", "kv_self_v_batched", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    causal_lm::KvCache cache;
    // Set to non-zero values so that the check for {0, 0} proves that init resets them.
    cache.counters = {5, 6};
    // n_ctx 10, 2 kv heads of width 4, 3 layers.
    const bool ok = c.batched ? causal_lm::kv_init_batched(cache, cpu_, 10, 2, 4, 3, c.n_utterances, c.kv_type)
                              : causal_lm::kv_init(cache, cpu_, 10, 2, 4, 3, c.kv_type);
    ASSERT_TRUE(ok);
    ASSERT_NE(cache.k, nullptr);
    ASSERT_NE(cache.v, nullptr);
    EXPECT_NE(cache.ctx, nullptr);
    EXPECT_NE(cache.buffer, nullptr);
    // For one sequence this is 10 x 2 x 4 x 3 = 240 elements, and for three it is 720.
    EXPECT_EQ(ggml_nelements(cache.k), 10 * 2 * 4 * 3 * c.n_seq);
    EXPECT_EQ(ggml_n_dims(cache.k), 1);
    EXPECT_EQ(cache.k->type, c.type);
    EXPECT_EQ(cache.v->type, c.type);
    EXPECT_STREQ(ggml_get_name(cache.k), c.k_name);
    EXPECT_STREQ(ggml_get_name(cache.v), c.v_name);
    EXPECT_EQ(cache.n_ctx, 10);
    EXPECT_EQ(cache.n_seq, c.n_seq);
    EXPECT_EQ(cache.counters, (std::array<std::int32_t, 2>{0, 0}));
    EXPECT_TRUE(all_zero(cache.k));
    EXPECT_TRUE(all_zero(cache.v));

    // Made non-zero again, this time to show that kv_free clears them.
    cache.counters = {3, 4};
    causal_lm::kv_free(cache);
    EXPECT_EQ(cache.k, nullptr);
    EXPECT_EQ(cache.v, nullptr);
    EXPECT_EQ(cache.ctx, nullptr);
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_EQ(cache.counters, (std::array<std::int32_t, 2>{0, 0}));
    // The sizes survive the free, so they don't tell whether a cache is allocated; the pointers
    // do.
    EXPECT_EQ(cache.n_ctx, 10);
    EXPECT_EQ(cache.n_seq, c.n_seq);
    causal_lm::kv_free(cache);  // a second free does nothing
  }
}

TEST_F(KvCacheTest, RefusedTypesAndSizesAllocateNothing) {
  struct Case {
    const char* name;
    bool batched;
    ggml_backend_t backend;
    std::int32_t n_ctx;
    std::int32_t kv_type;
    const char* message;
  };
  // Each message starts with the name of the function that was called, so the batched variant must
  // report under its own name. The 2, 4 and 3 in the texts are the head count, width and layers
  // passed in the calls below.
  const Case cases[] = {
      {"element type 2", false, cpu_, 8, 2, "causal_lm kv_init: unsupported kv_type=2"},
      {"negative element type, batched", true, cpu_, 8, -1, "causal_lm kv_init_batched: unsupported kv_type=-1"},
      {"no positions", false, cpu_, 0, 1,
       "causal_lm kv_init: invalid args (backend=set n_ctx=0 n_head_kv=2 head_dim=4 n_layers=3)"},
      {"no back end", true, nullptr, 8, 1,
       "causal_lm kv_init_batched: invalid args (backend=null n_ctx=8 n_head_kv=2 head_dim=4 n_layers=3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    causal_lm::KvCache cache;
    LogCapture log;
    const bool ok = c.batched ? causal_lm::kv_init_batched(cache, c.backend, c.n_ctx, 2, 4, 3, 2, c.kv_type)
                              : causal_lm::kv_init(cache, c.backend, c.n_ctx, 2, 4, 3, c.kv_type);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.joined();
    // Exactly one line: a refusal is reported once and nothing else is logged.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(cache.ctx, nullptr);
    EXPECT_EQ(cache.buffer, nullptr);
    EXPECT_EQ(cache.k, nullptr);
  }
}

TEST_F(KvCacheTest, ReinitialisingReleasesTheOldTensors) {
  causal_lm::KvCache cache;
  ASSERT_TRUE(causal_lm::kv_init(cache, cpu_, 4, 1, 2, 1, 0));
  // Fills the old memory with a non-zero pattern, so old contents carried into the new cache would
  // fail the zero check.
  ggml_backend_tensor_memset(cache.k, 0x3c, 0, ggml_nbytes(cache.k));
  // Called without a kv_free in between. The new cache differs in length, sequence count and type,
  // growing from 4 x 2 = 8 elements to 6 x 2 x 2 = 24.
  ASSERT_TRUE(causal_lm::kv_init_batched(cache, cpu_, 6, 1, 2, 1, 2, 1));
  EXPECT_EQ(ggml_nelements(cache.k), 6 * 2 * 2);
  EXPECT_TRUE(all_zero(cache.k));
  causal_lm::kv_free(cache);
}

}  // namespace

}  // namespace transcribe
