// Allocation and release of the moonshine key/value cache on the CPU back end.
#include "speech-engine/blocks/moonshine/kv_cache.h"

#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <vector>

namespace transcribe::moonshine {
namespace {

using testing::LogCapture;

// Gives each test its own CPU back end. Caches are locals of the test body, so their buffers are
// freed before TearDown frees the back end.
class MoonshineKvCache : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = ggml_backend_cpu_init(); }
  void TearDown() override { ggml_backend_free(backend_); }
  ggml_backend_t backend_ = nullptr;
};

// Uses a shape of four different numbers (8 positions, 5 frames, width 4, 2 layers), so mixing up
// self and cross lengths would show in the counts.
TEST_F(MoonshineKvCache, SingleAndBatchedSizesNamesAndZeroedData) {
  struct Case {
    std::int32_t n_batch;
    ggml_type type;
  };
  // A batch of 0 takes the single-utterance path and must report n_batch 1.
  for (const Case& c : {Case{1, GGML_TYPE_F32}, Case{3, GGML_TYPE_F16}, Case{0, GGML_TYPE_F32}}) {
    KvCache cache;
    ASSERT_TRUE(kv_init_batched(cache, backend_, 8, 5, 4, 2, c.n_batch, c.type));
    const std::int64_t slabs = c.n_batch < 1 ? 1 : c.n_batch;
    EXPECT_EQ(cache.n_batch, slabs);
    EXPECT_EQ(cache.n_ctx, 8);
    EXPECT_EQ(cache.n_enc, 5);
    EXPECT_EQ(cache.n_past, 0);
    EXPECT_FALSE(cache.cross_ready);
    // 64 self elements for one utterance and 192 for three; the cross tensors have 40 and 120.
    EXPECT_EQ(ggml_nelements(cache.self_k), 8 * 4 * 2 * slabs);
    EXPECT_EQ(ggml_nelements(cache.cross_v), 5 * 4 * 2 * slabs);
    EXPECT_EQ(cache.self_v->type, c.type);
    EXPECT_STREQ(ggml_get_name(cache.self_k), "kv_self_k");
    EXPECT_STREQ(ggml_get_name(cache.self_v), "kv_self_v");
    EXPECT_STREQ(ggml_get_name(cache.cross_k), "kv_cross_k");
    EXPECT_STREQ(ggml_get_name(cache.cross_v), "kv_cross_v");
    // Filled with ones first, so the zeros compared below can only come from the tensor.
    std::vector<char> bytes(ggml_nbytes(cache.cross_k), 1);
    ggml_backend_tensor_get(cache.cross_k, bytes.data(), 0, bytes.size());
    EXPECT_EQ(bytes, std::vector<char>(bytes.size(), 0));
    const encdec::KvCache view = cache.encdec_view();
    EXPECT_EQ(view.kv_self_k, cache.self_k);
    EXPECT_EQ(view.kv_cross_v, cache.cross_v);
    EXPECT_EQ(view.n_ctx, 8);
  }
}

TEST_F(MoonshineKvCache, RefusalsLeaveAnEmptyRecord) {
  struct Case {
    const char* name;
    std::int32_t n_ctx;
    std::int32_t n_batch;
    ggml_type type;
    // Null means that the refusal must log nothing at all.
    const char* message;
  };
  // The width of 2^20 makes the large cases fail at different points. About 2^52 elements pass the
  // count limit and the back end refuses the buffer; multiplied by the huge batch, the product
  // exceeds the limit and no tensor is made.
  const Case cases[] = {
      {"quantised", 8, 1, GGML_TYPE_Q8_0, "moonshine kv_cache: unsupported kv_type=8 (only F16/F32)"},
      {"quantised batch", 8, 2, GGML_TYPE_BF16, "moonshine kv_cache(batched): unsupported kv_type"},
      {"no positions", 0, 1, GGML_TYPE_F32, "moonshine kv_cache: buffer alloc failed"},
      {"positions beyond any buffer", 0x7FFFFFFF, 1, GGML_TYPE_F32, "moonshine kv_cache: buffer alloc failed"},
      {"batch beyond any buffer", 0x7FFFFFFF, 0x7FFFFFFF, GGML_TYPE_F32, nullptr},
  };
  for (const Case& c : cases) {
    KvCache cache;
    // A new capture per case keeps an earlier case's line from satisfying this one.
    LogCapture log;
    EXPECT_FALSE(kv_init_batched(cache, backend_, c.n_ctx, 5, 1 << 20, 2, c.n_batch, c.type)) << c.name;
    EXPECT_EQ(cache.buf, nullptr) << c.name;
    EXPECT_EQ(cache.ctx, nullptr) << c.name;
    EXPECT_EQ(cache.self_k, nullptr) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << c.name << log.joined();
    } else {
      EXPECT_TRUE(log.lines().empty()) << "the batched form fails silently: " << log.joined();
    }
  }
}

TEST_F(MoonshineKvCache, ReleaseEmptiesTheRecordAndIsSafeTwice) {
  KvCache cache;
  cache.release();
  ASSERT_TRUE(kv_init_batched(cache, backend_, 4, 2, 4, 1, 2, GGML_TYPE_F32));
  // Set by hand because a fresh cache already holds the values that release restores; without this
  // the checks below would prove nothing.
  cache.n_past = 3;
  cache.cross_ready = true;
  cache.release();
  EXPECT_EQ(cache.buf, nullptr);
  EXPECT_EQ(cache.cross_k, nullptr);
  EXPECT_EQ(cache.n_past, 0);
  EXPECT_EQ(cache.n_enc, 0);
  // An empty record counts one utterance, not zero.
  EXPECT_EQ(cache.n_batch, 1);
  EXPECT_FALSE(cache.cross_ready);
  cache.release();
}

}  // namespace
}  // namespace transcribe::moonshine
