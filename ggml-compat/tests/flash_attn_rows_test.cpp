// Flash attention's row recipe (few queries: a decoder step) in every kernel family against a
// plain loop of that recipe: the family's dot product for each score, the online softmax in key
// order, and with F16 values a running output rounded to F16 after every rescale and every added
// row. The vector families fold a block of keys at a time with the output held in registers, and
// the query rows that fold the same keys (the heads of one query) together, so the cases cross
// block boundaries, leave vector tails in the head width, mask whole blocks and give the heads
// one query or several.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"
#include "ggml-compat/tests/helpers/vec_level_limit.h"

#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace ggml_test;

namespace {

constexpr int64_t kHeads = 4;
constexpr int64_t kKvHeads = 2;

struct RowCase {
  const char* name;
  int64_t d;     // head width of K and V
  int64_t n_q;   // queries per head
  int64_t n_kv;  // keys
  ggml_type kv_type;
  bool mask;
};

struct Built {
  ggml_tensor* q;
  ggml_tensor* k;
  ggml_tensor* v;
  ggml_tensor* mask;
  ggml_tensor* out;
};

// K and V as windows of a longer cache (strided views); the mask blocks scattered keys, every key
// of the second block of 128 for query 1, and all keys but one for query 2.
Built build(ggml_context* ctx, const RowCase& c, uint32_t seed) {
  Built b{};
  b.q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.d, c.n_q, kHeads);
  fill_uniform(b.q, seed, -2.0f, 2.0f);
  auto cache_view = [&](uint32_t s) {
    ggml_tensor* cache = ggml_new_tensor_3d(ctx, c.kv_type, c.d, c.n_kv + 5, kKvHeads);
    fill_uniform(cache, s);
    return ggml_view_3d(ctx, cache, c.d, c.n_kv, kKvHeads, cache->nb[1], cache->nb[2], 3 * cache->nb[1]);
  };
  b.k = cache_view(seed + 1);
  b.v = cache_view(seed + 2);
  if (c.mask) {
    b.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.n_kv, c.n_q);
    fill_uniform(b.mask, seed + 3, -2.0f, 1.0f);
    for (int64_t i = 0; i < c.n_q; ++i) {
      for (int64_t j = 0; j < c.n_kv; ++j) {
        const bool blocked = (j * 5 + i) % 7 == 0 || (i == 1 && j >= 128 && j < 256) || (i == 2 && j != 3);
        if (blocked) {
          set_element(b.mask, j, i, 0, 0, -INFINITY);
        }
      }
    }
  }
  b.out = ggml_flash_attn_ext(ctx, b.q, b.k, b.v, b.mask, 1.0f / std::sqrt(static_cast<float>(c.d)), 0.0f, 0.0f);
  return b;
}

const char* row(const ggml_tensor* t, int64_t i1, int64_t i2) {
  return static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2];
}

float round_half(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

// The row recipe one key at a time, with the dot product of the family in force.
std::vector<float> reference(const Built& b, const RowCase& c) {
  const bool half = c.kv_type == GGML_TYPE_F16;
  const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(c.kv_type);
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
  std::vector<float> out(static_cast<size_t>(c.d * kHeads * c.n_q));
  std::vector<uint8_t> query(static_cast<size_t>(c.d) * sizeof(float));
  std::vector<float> o(static_cast<size_t>(c.d));
  for (int64_t iq = 0; iq < c.n_q; ++iq) {
    for (int64_t h = 0; h < kHeads; ++h) {
      const int64_t h_kv = h / (kHeads / kKvHeads);
      const auto* q_row = reinterpret_cast<const float*>(row(b.q, iq, h));
      if (half) {
        traits->from_float(q_row, query.data(), c.d);
      } else {
        std::memcpy(query.data(), q_row, query.size());
      }
      float running_max = -INFINITY;
      float sum = 0.0f;
      std::fill(o.begin(), o.end(), 0.0f);
      for (int64_t j = 0; j < c.n_kv; ++j) {
        const float mask_value = b.mask != nullptr ? static_cast<float>(get_element(b.mask, j, iq, 0, 0)) : 0.0f;
        if (mask_value == -INFINITY) {
          continue;
        }
        float score;
        traits->vec_dot(static_cast<int>(c.d), &score, 0, row(b.k, j, h_kv), 0, query.data(), 0, 1);
        score = score * scale;
        score += mask_value;
        float old_scale = 1.0f;
        float weight = 1.0f;
        if (score > running_max) {
          old_scale = std::exp(running_max - score);
          running_max = score;
        } else {
          weight = std::exp(score - running_max);
        }
        for (int64_t d = 0; d < c.d; ++d) {
          float x = o[static_cast<size_t>(d)];
          const float value = static_cast<float>(get_element(b.v, d, j, h_kv, 0));
          if (old_scale != 1.0f) {
            x = half ? round_half(x * old_scale) : x * old_scale;
          }
          x = x + value * weight;
          o[static_cast<size_t>(d)] = half ? round_half(x) : x;
        }
        sum = sum * old_scale + weight;
      }
      const float inv_sum = sum == 0.0f ? 0.0f : 1.0f / sum;
      for (int64_t d = 0; d < c.d; ++d) {
        out[static_cast<size_t>(d + c.d * (h + kHeads * iq))] = o[static_cast<size_t>(d)] * inv_sum;
      }
    }
  }
  return out;
}

const RowCase kCases[] = {
    {"f16, width 64, 300 keys, mask", 64, 3, 300, GGML_TYPE_F16, true},
    {"f16, width 20 (tails), 130 keys, mask", 20, 3, 130, GGML_TYPE_F16, true},
    {"f16, width 72, one query, no mask", 72, 1, 257, GGML_TYPE_F16, false},
    // one query per head: the heads fold the same keys together
    {"f16, width 64, one query, mask", 64, 1, 300, GGML_TYPE_F16, true},
    {"f32, width 64, one query, mask", 64, 1, 300, GGML_TYPE_F32, true},
    {"f16, width 136 (three vector groups), mask", 136, 3, 140, GGML_TYPE_F16, true},
    {"f32, width 40, 300 keys, mask", 40, 3, 300, GGML_TYPE_F32, true},
    {"f32, width 13, no mask", 13, 2, 129, GGML_TYPE_F32, false},
};

TEST(OpsFlashAttnRows, EveryFamilyComputesThePerKeyRecipeBitForBit) {
  uint32_t seed = 4400;
  for (const RowCase& c : kCases) {
    seed += 10;
    for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
      SCOPED_TRACE(std::string(c.name) + " [level " + std::to_string(level) + "]");
      VecLevelLimit limit(level);
      ContextPtr ctx = make_context();
      const Built b = build(ctx.get(), c, seed);
      ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), b.out));
      const std::vector<double> got = read_all(b.out);
      const std::vector<float> want = reference(b, c);
      ASSERT_EQ(got.size(), want.size());
      for (size_t e = 0; e < got.size(); ++e) {
        ASSERT_EQ(static_cast<float>(got[e]), want[e]) << "element " << e;
      }
    }
  }
}

// A window longer than the keys in use, the rest masked, gives the bits of the exact window: the
// fixed-window decoder step and the per-step graph must agree.
TEST(OpsFlashAttnRows, MaskedKeysPastTheWindowChangeNoBit) {
  const int64_t d = 64, used = 200, window = 333;
  for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    VecLevelLimit limit(level);
    ContextPtr ctx = make_context();
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, d, 1, kHeads);
    fill_uniform(q, 71, -2.0f, 2.0f);
    ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, d, window, kKvHeads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, d, window, kKvHeads);
    fill_uniform(k, 72);
    fill_uniform(v, 73);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, window, 1);
    for (int64_t j = 0; j < window; ++j) {
      set_element(mask, j, 0, 0, 0, j < used ? 0.0 : -INFINITY);
    }
    const float scale = 0.125f;
    ggml_tensor* full = ggml_flash_attn_ext(ctx.get(), q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_tensor* k_used = ggml_view_3d(ctx.get(), k, d, used, kKvHeads, k->nb[1], k->nb[2], 0);
    ggml_tensor* v_used = ggml_view_3d(ctx.get(), v, d, used, kKvHeads, v->nb[1], v->nb[2], 0);
    ggml_tensor* exact = ggml_flash_attn_ext(ctx.get(), q, k_used, v_used, nullptr, scale, 0.0f, 0.0f);
    ASSERT_EQ(compute(ctx.get(), full, 3), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(ctx.get(), exact, 2), GGML_STATUS_SUCCESS);
    EXPECT_EQ(raw_bytes(full), raw_bytes(exact));
  }
}

// The soft-max steps' exponentials are the C library's expf bit for bit in every family: every
// 997th float of the range where the vector exponential answers itself ([-87, 0]), each of its
// edges, the subnormal and zero results below it, and the arguments it leaves to expf (infinite,
// NaN). A score above the maximum before it takes the rescale, any other the weight.
TEST(OpsFlashAttnRows, SoftMaxStepsTakeTheLibraryExponentialBitForBit) {
  std::vector<float> args;
  const auto bits_of = [](float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  for (uint32_t b = bits_of(-0.0f); b <= bits_of(-87.0f); b += 997) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    args.push_back(x);
  }
  for (float x : {0.0f, -0.0f, -87.0f, std::nextafter(-87.0f, 0.0f), std::nextafter(-87.0f, -INFINITY), -87.5f, -100.0f,
                  -103.9f, -150.0f, -1e-30f, -1e-45f, -INFINITY, NAN}) {
    args.push_back(x);
  }
  // each argument twice: as max_before - score (score above, rescale) and score - max_before
  const size_t n = args.size();
  std::vector<float> scores(2 * n), max_before(2 * n);
  for (size_t i = 0; i < n; ++i) {
    scores[i] = 0.0f;  // above a maximum of arg (below 0): the rescale exp(arg)
    max_before[i] = args[i];
    scores[n + i] = args[i];  // below a maximum of 0: the weight exp(arg)
    max_before[n + i] = 0.0f;
  }
  for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    VecLevelLimit limit(level);
    std::vector<float> rescale(2 * n), weight(2 * n);
    ggml_compat_flash_softmax_steps(scores.data(), max_before.data(), rescale.data(), weight.data(),
                                    static_cast<int64_t>(2 * n));
    size_t wrong = 0;
    for (size_t t = 0; t < 2 * n; ++t) {
      float want_rescale = 1.0f;
      float want_weight = 1.0f;
      if (scores[t] > max_before[t]) {
        want_rescale = std::exp(max_before[t] - scores[t]);
      } else {
        want_weight = std::exp(scores[t] - max_before[t]);
      }
      if (bits_of(rescale[t]) != bits_of(want_rescale) || bits_of(weight[t]) != bits_of(want_weight)) {
        if (++wrong <= 5) {
          ADD_FAILURE() << "score " << scores[t] << " after max " << max_before[t] << ": " << rescale[t] << ", "
                        << weight[t] << " against " << want_rescale << ", " << want_weight;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// The running maximum before each key is the one-key loop's in every family, to the bit: a score
// replaces it only when greater, so of equal scores (+0 and -0 among them) the first stays, a NaN
// never replaces it and -inf only starts it; runs that end inside a vector, and starts above,
// below and equal to the scores.
TEST(OpsFlashAttnRows, RunningMaximumIsTheLoopsAtEveryKey) {
  const auto bits_of = [](float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  };
  struct MaxCase {
    const char* name;
    std::vector<float> scores;
  };
  std::vector<float> mixed;
  for (int t = 0; t < 150; ++t) {
    const float pattern[] = {0.5f, -0.0f, 0.0f, NAN, -INFINITY, 3.0f, 3.0f, -2.0f, 7.5f, -NAN, 1e-40f, 7.5f};
    mixed.push_back(pattern[(t * 7) % 12] + (t % 29 == 0 ? static_cast<float>(t) : 0.0f));
  }
  std::vector<float> rising(133), falling(133);
  for (int t = 0; t < 133; ++t) {
    rising[static_cast<size_t>(t)] = static_cast<float>(t) * 0.25f - 10.0f;
    falling[static_cast<size_t>(t)] = 10.0f - static_cast<float>(t) * 0.25f;
  }
  const MaxCase cases[] = {
      {"empty", {}},
      {"one key", {-1.0f}},
      {"signed zeros, minus first", {-0.0f, 0.0f, -0.0f, 0.0f}},
      {"signed zeros, plus first", {0.0f, -0.0f, 0.0f, -0.0f, -1.0f, -0.0f}},
      {"NaN first and between", {NAN, -5.0f, NAN, -6.0f, -4.0f, NAN}},
      {"all masked", {-INFINITY, -INFINITY, -INFINITY}},
      {"infinity", {1.0f, INFINITY, 2.0f, INFINITY, NAN}},
      {"rising over a block and a part vector", rising},
      {"falling over a block and a part vector", falling},
      {"mixed, 150 keys", mixed},
  };
  for (int level = 0; level <= ggml_compat_vec_level_supported(); ++level) {
    VecLevelLimit limit(level);
    for (const MaxCase& c : cases) {
      for (float start : {-INFINITY, -0.0f, 0.0f, 3.0f, 100.0f}) {
        SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level) + ", from " + std::to_string(start));
        const auto n = static_cast<int64_t>(c.scores.size());
        for (int64_t len : {n, n / 2, n > 17 ? int64_t{17} : n}) {
          std::vector<float> want(static_cast<size_t>(len));
          float running = start;
          for (int64_t t = 0; t < len; ++t) {
            want[static_cast<size_t>(t)] = running;
            if (c.scores[static_cast<size_t>(t)] > running) {
              running = c.scores[static_cast<size_t>(t)];
            }
          }
          std::vector<float> got(static_cast<size_t>(len) + 1, 42.0f);  // one past: must stay untouched
          const float after = ggml_compat_flash_running_max_before(c.scores.data(), got.data(), start, len);
          EXPECT_EQ(bits_of(after), bits_of(running)) << len << " keys";
          for (int64_t t = 0; t < len; ++t) {
            ASSERT_EQ(bits_of(got[static_cast<size_t>(t)]), bits_of(want[static_cast<size_t>(t)]))
                << "key " << t << " of " << len;
          }
          EXPECT_EQ(got[static_cast<size_t>(len)], 42.0f) << len << " keys";
        }
      }
    }
  }
}

}  // namespace
