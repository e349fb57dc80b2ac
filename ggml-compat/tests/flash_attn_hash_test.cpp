// Pins the exact bits flash_attn_ext writes, in every kernel family and at several thread counts,
// on shapes that reach each recipe: the tiled one (many queries; tails in queries, keys and head
// width; masked tiles and rows; soft-cap, ALiBi, sinks, grouped heads; a head too long to keep
// widened) and the row recipes (few queries, mixed K/V types, a quantised K). The hashes were taken
// from the kernels before their query rows were blocked; any change to which keys are folded in
// which order, to a rescale or to a rounding point moves them. A case whose hash is wrong prints
// the hash it got, so a deliberate change of the numerics can be recorded here.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Options of a case.
constexpr unsigned kFlashMask = 1;         // an F16 mask with blocked keys, tiles and rows
constexpr unsigned kFlashMaskPerHead = 2;  // one mask plane per head instead of one broadcast over heads
constexpr unsigned kFlashAlibi = 4;        // max_bias 8
constexpr unsigned kFlashSoftcap = 8;      // logit soft-cap 20
constexpr unsigned kFlashSinks = 16;       // one sink per head

struct FlashHashCase {
  const char* name;
  int64_t d;       // head width of Q, K and V
  int64_t n_q;     // queries per head
  int64_t n_kv;    // keys
  int64_t n_head;  // query heads
  int64_t n_head_kv;
  int64_t n_batch;
  ggml_type k_type;
  ggml_type v_type;
  unsigned options;
  // by kernel family
  uint64_t hash_portable;
  uint64_t hash_avx2;
  uint64_t hash_avx512;

  uint64_t hash(int level) const { return level == 0 ? hash_portable : level == 1 ? hash_avx2 : hash_avx512; }
  bool has(unsigned option) const { return (options & option) != 0; }
};

// FNV-1a over the output bytes.
uint64_t flash_hash_bytes(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) {
    h = (h ^ b) * 1099511628211ull;
  }
  return h;
}

// The mask: random values, scattered blocked keys, query 1 blocked entirely, every third query
// blocked over keys 64..127 (a whole key tile), and query 2 left with keys 0..2 only.
void flash_hash_fill_mask(ggml_tensor* mask) {
  ggml_test::fill_uniform(mask, 977, -2.0f, 1.0f);
  for (int64_t p = 0; p < mask->ne[2]; ++p) {
    for (int64_t i = 0; i < mask->ne[1]; ++i) {
      for (int64_t j = 0; j < mask->ne[0]; ++j) {
        const bool blocked =
            (j * 5 + i + p) % 11 == 0 || i == 1 || (i % 3 == 0 && j >= 64 && j < 128) || (i == 2 && j > 2);
        if (blocked) {
          ggml_test::set_element(mask, j, i, p, 0, -INFINITY);
        }
      }
    }
  }
}

ggml_tensor* flash_hash_build(ggml_context* ctx, const FlashHashCase& c) {
  ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.d, c.n_q, c.n_head, c.n_batch);
  ggml_test::fill_uniform(q, 101, -2.0f, 2.0f);
  ggml_tensor* k = ggml_new_tensor_4d(ctx, c.k_type, c.d, c.n_kv, c.n_head_kv, c.n_batch);
  if (ggml_is_quantized(c.k_type)) {
    std::vector<float> values(static_cast<size_t>(ggml_nelements(k)));
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = std::sin(0.37f * static_cast<float>(i));
    }
    ggml_quantize_chunk(c.k_type, values.data(), k->data, 0, ggml_nrows(k), c.d, nullptr);
  } else {
    ggml_test::fill_uniform(k, 102);
  }
  ggml_tensor* v = ggml_new_tensor_4d(ctx, c.v_type, c.d, c.n_kv, c.n_head_kv, c.n_batch);
  ggml_test::fill_uniform(v, 103);
  ggml_tensor* mask = nullptr;
  if (c.has(kFlashMask)) {
    mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.n_kv, c.n_q, c.has(kFlashMaskPerHead) ? c.n_head : 1);
    flash_hash_fill_mask(mask);
  }
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(c.d)),
                                         c.has(kFlashAlibi) ? 8.0f : 0.0f, c.has(kFlashSoftcap) ? 20.0f : 0.0f);
  if (c.has(kFlashSinks)) {
    ggml_tensor* sinks = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.n_head);
    ggml_test::fill_uniform(sinks, 104, -1.0f, 3.0f);
    ggml_flash_attn_ext_add_sinks(out, sinks);
  }
  return out;
}

const FlashHashCase kFlashHashCases[] = {
    // tiled recipe
    {"tiled f16, 100 queries x 150 keys", 64, 100, 150, 2, 2, 1, GGML_TYPE_F16, GGML_TYPE_F16, 0, 0x9ed81cc9340e74fcull,
     0xbf592d103c936fe5ull, 0x74b9d369d4f37524ull},
    {"tiled f16, 64 queries x 40 keys, mask", 64, 64, 40, 2, 1, 1, GGML_TYPE_F16, GGML_TYPE_F16, kFlashMask,
     0x8ed627faaab6f097ull, 0x2b4ffe0638805004ull, 0x73f168f88d5eb6f7ull},
    {"tiled f32, width 32, 77 x 300, grouped heads, batch 2, mask", 32, 77, 300, 4, 2, 2, GGML_TYPE_F32, GGML_TYPE_F32,
     kFlashMask, 0x5522a2443afbf63eull, 0x8d5458ee55cc020aull, 0x3aa98aa5c1bc6582ull},
    {"tiled f16, width 128, 65 x 129, soft-cap, ALiBi, sinks, mask per head", 128, 65, 129, 4, 4, 1, GGML_TYPE_F16,
     GGML_TYPE_F16, kFlashMask | kFlashMaskPerHead | kFlashAlibi | kFlashSoftcap | kFlashSinks, 0x9b56b690ccd4b493ull,
     0x2d585d3f8d0958dull, 0xed5a8fd80869adbaull},
    {"tiled f16, width 80, 97 x 1000, mask", 80, 97, 1000, 2, 1, 1, GGML_TYPE_F16, GGML_TYPE_F16, kFlashMask,
     0x5ca98db78cee08ffull, 0x59c2ed3d987739abull, 0xc91b353158f4eeb9ull},
    {"tiled f32, width 24, 131 x 70", 24, 131, 70, 3, 3, 1, GGML_TYPE_F32, GGML_TYPE_F32, 0, 0x8d051c6d30c9ba33ull,
     0x9cc303e164a480aull, 0x4bcb171cef0bcceeull},
    {"tiled f16, 70 x 8300 (head not kept widened), mask", 64, 70, 8300, 1, 1, 1, GGML_TYPE_F16, GGML_TYPE_F16,
     kFlashMask, 0x612e7839dc082c13ull, 0x737ebd0f9457175dull, 0x6095c3db87470e33ull},
    {"tiled f16, width 72 (a part vector), 70 x 90", 72, 70, 90, 2, 2, 1, GGML_TYPE_F16, GGML_TYPE_F16, 0,
     0x1563e2a4e2368cc1ull, 0x3d42d52a21be76feull, 0x41f6a8a270a28919ull},
    // row recipes
    {"rows f16, 63 x 200, mask", 64, 63, 200, 2, 1, 1, GGML_TYPE_F16, GGML_TYPE_F16, kFlashMask, 0x7911fc8589b142b0ull,
     0xcb4c6ec4b5ef7e1bull, 0x28daf0ed0cb327b1ull},
    {"rows f16, one query x 600", 64, 1, 600, 8, 8, 1, GGML_TYPE_F16, GGML_TYPE_F16, 0, 0x4ab81fa16bf0c195ull,
     0xbaa7866edbb9cd6eull, 0xff2b86eeda73abd5ull},
    {"rows f16 K, f32 V, 100 x 150, mask", 64, 100, 150, 2, 2, 1, GGML_TYPE_F16, GGML_TYPE_F32, kFlashMask,
     0x127cbf076c563accull, 0xbf824ef51076312aull, 0x69b90b5ce1e572e3ull},
    {"rows q8_0 K, f16 V, 5 x 130, mask, sinks", 64, 5, 130, 2, 2, 1, GGML_TYPE_Q8_0, GGML_TYPE_F16,
     kFlashMask | kFlashSinks, 0xc5bfcc5770b582fbull, 0xfff9da607d26b88ull, 0xc5bfcc5770b582fbull},
};

constexpr int kFlashHashThreads[] = {1, 2, 3, 4, 8};

TEST(OpsFlashAttnHash, OutputBitsArePinnedAtEveryThreadCountAndFamily) {
  const int supported = ggml_compat_vec_level_supported();
  ASSERT_LE(supported, 2);
  for (const FlashHashCase& c : kFlashHashCases) {
    for (int level = 0; level <= supported; ++level) {
      SCOPED_TRACE(std::string(c.name) + " [level " + std::to_string(level) + "]");
      ggml_test::VecLevelLimit limit(level);
      ggml_test::ContextPtr ctx = ggml_test::make_context(size_t{96} << 20);
      ggml_tensor* out = flash_hash_build(ctx.get(), c);
      for (int threads : kFlashHashThreads) {
        ASSERT_EQ(ggml_test::compute(ctx.get(), out, threads), GGML_STATUS_SUCCESS);
        const uint64_t got = flash_hash_bytes(ggml_test::raw_bytes(out));
        EXPECT_EQ(got, c.hash(level)) << threads << " threads; got 0x" << std::hex << got;
      }
    }
  }
}

}  // namespace
