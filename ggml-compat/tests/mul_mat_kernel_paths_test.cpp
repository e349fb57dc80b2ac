// Every kernel family this processor can run (portable, AVX2, AVX-512) must agree with the
// portable one on mul_mat, on shapes that leave tails everywhere: reduced lengths that are not a
// multiple of any vector width or of the GEMM's reduction block, odd row counts on both sides,
// broadcast matrices and strided views. The activation quantisers must agree bit for bit, since
// they also write stored tensors.
#include "ggml-compat/src/cpu/test_hooks.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ggml_test;

namespace {

// Caps the kernel family for the lifetime of the object and puts the previous cap back.
class ForcedPath {
 public:
  explicit ForcedPath(int path) : previous_(ggml_compat_set_vec_level_limit(path)) {}
  ~ForcedPath() { ggml_compat_set_vec_level_limit(previous_); }
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;

 private:
  int previous_;
};

const char* path_name(int path) {
  switch (path) {
    case 0: return "portable";
    case 1: return "avx2";
    default: return "avx512";
  }
}

enum class BView {
  Plain,
  Permuted,  // dims 1 and 2 swapped in memory
  WideRows,  // rows of a wider tensor: row stride larger than the row
};

struct PathCase {
  const char* name;
  ggml_type type;
  int64_t k, m, n;  // reduced length, weight rows, activation rows
  int64_t a2, a3;   // weight matrices
  int64_t b2, b3;   // activation matrices (multiples of a2, a3)
  bool permuted_a;
  BView b_view;
  ggml_type b_type = GGML_TYPE_F32;
};

ggml_tensor* make_weights(ggml_context* ctx, const PathCase& c, uint32_t seed) {
  const int64_t ne[4] = {c.k, c.m, c.a2, c.a3};
  const Layout layout = c.permuted_a ? Layout::Permuted : Layout::Contiguous;
  if (!ggml_is_quantized(c.type)) {
    return make_input(ctx, c.type, ne, layout, seed);
  }
  ggml_tensor* w = c.permuted_a ? ggml_permute(ctx, ggml_new_tensor_4d(ctx, c.type, c.k, c.a2, c.m, c.a3), 0, 2, 1, 3)
                                : ggml_new_tensor_4d(ctx, c.type, c.k, c.m, c.a2, c.a3);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> source(static_cast<size_t>(c.k));
  for (int64_t i3 = 0; i3 < c.a3; ++i3)
    for (int64_t i2 = 0; i2 < c.a2; ++i2)
      for (int64_t i1 = 0; i1 < c.m; ++i1) {
        for (float& v : source) {
          v = dist(rng);
        }
        char* row = static_cast<char*>(w->data) + i1 * w->nb[1] + i2 * w->nb[2] + i3 * w->nb[3];
        ggml_quantize_chunk(c.type, source.data(), row, 0, 1, c.k, nullptr);
      }
  return w;
}

ggml_tensor* make_activations(ggml_context* ctx, const PathCase& c, uint32_t seed) {
  const int64_t ne[4] = {c.k, c.n, c.b2, c.b3};
  switch (c.b_view) {
    case BView::Permuted: return make_input(ctx, c.b_type, ne, Layout::Permuted, seed);
    case BView::WideRows: {
      ggml_tensor* wide = ggml_new_tensor_4d(ctx, c.b_type, c.k + 7, c.n, c.b2, c.b3);
      fill_uniform(wide, seed);
      return ggml_view_4d(ctx, wide, c.k, c.n, c.b2, c.b3, wide->nb[1], wide->nb[2], wide->nb[3], 3 * wide->nb[0]);
    }
    default: return make_input(ctx, c.b_type, ne, Layout::Contiguous, seed);
  }
}

// Row i1 of weight matrix (i2, i3) as the values its type stands for.
std::vector<double> weight_values(const ggml_tensor* w, int64_t i1, int64_t i2, int64_t i3) {
  std::vector<double> row(static_cast<size_t>(w->ne[0]));
  if (!ggml_is_quantized(w->type)) {
    for (int64_t t = 0; t < w->ne[0]; ++t) {
      row[static_cast<size_t>(t)] = get_element(w, t, i1, i2, i3);
    }
    return row;
  }
  std::vector<float> values(row.size());
  const char* data = static_cast<const char*>(w->data) + i1 * w->nb[1] + i2 * w->nb[2] + i3 * w->nb[3];
  ggml_get_type_traits(w->type)->to_float(data, values.data(), w->ne[0]);
  return std::vector<double>(values.begin(), values.end());
}

// sum |w| |x| for every output element: the scale of the rounding a float accumulation makes.
std::vector<double> magnitudes(const ggml_tensor* a, const ggml_tensor* b, const PathCase& c) {
  std::vector<double> out;
  for (int64_t i3 = 0; i3 < c.b3; ++i3)
    for (int64_t i2 = 0; i2 < c.b2; ++i2)
      for (int64_t j = 0; j < c.n; ++j)
        for (int64_t i = 0; i < c.m; ++i) {
          const std::vector<double> w = weight_values(a, i, i2 / (c.b2 / c.a2), i3 / (c.b3 / c.a3));
          double sum = 0.0;
          for (int64_t t = 0; t < c.k; ++t) {
            sum += std::fabs(w[static_cast<size_t>(t)] * get_element(b, t, j, i2, i3));
          }
          out.push_back(sum);
        }
  return out;
}

TEST(MulMatKernelPaths, EveryFamilyAgreesWithThePortableKernels) {
  const PathCase cases[] = {
      // packed GEMM: odd sizes, broadcast, views, several reduction blocks
      {"f32 gemm broadcast", GGML_TYPE_F32, 37, 45, 29, 2, 1, 4, 3, false, BView::Plain},
      {"f32 gemm long rows", GGML_TYPE_F32, 700, 70, 13, 1, 1, 1, 1, false, BView::Permuted},
      {"f32 gemm wide rows", GGML_TYPE_F32, 259, 33, 25, 1, 1, 2, 1, true, BView::WideRows},
      {"f32 few rows", GGML_TYPE_F32, 77, 21, 3, 1, 1, 1, 1, false, BView::WideRows},
      {"f16 gemm", GGML_TYPE_F16, 300, 33, 20, 1, 2, 1, 2, false, BView::Plain},
      {"f16 gemm short rows", GGML_TYPE_F16, 45, 19, 9, 1, 1, 1, 1, false, BView::WideRows},
      {"f16 gemm f16 input", GGML_TYPE_F16, 45, 19, 9, 1, 1, 1, 1, true, BView::Plain, GGML_TYPE_F16},
      {"f16 few rows", GGML_TYPE_F16, 83, 17, 1, 1, 1, 1, 1, false, BView::Plain},
      {"bf16 gemm", GGML_TYPE_BF16, 129, 17, 11, 1, 1, 1, 1, true, BView::Permuted},
      {"bf16 few rows", GGML_TYPE_BF16, 63, 9, 2, 1, 1, 1, 1, false, BView::Plain},
      // 32-element blocks: odd block counts (vector loops unrolled by 2 and 4 leave tails)
      {"q4_0", GGML_TYPE_Q4_0, 96, 23, 17, 1, 1, 2, 1, false, BView::Plain},
      {"q4_1", GGML_TYPE_Q4_1, 160, 23, 5, 1, 1, 1, 1, false, BView::WideRows},
      {"q5_0", GGML_TYPE_Q5_0, 96, 19, 7, 1, 1, 1, 1, true, BView::Plain},
      {"q5_1", GGML_TYPE_Q5_1, 224, 11, 3, 1, 1, 1, 1, false, BView::Permuted},
      {"q8_0", GGML_TYPE_Q8_0, 224, 35, 19, 1, 1, 1, 1, false, BView::Plain},
      {"q8_0 one block", GGML_TYPE_Q8_0, 32, 5, 1, 1, 1, 1, 1, false, BView::Plain},
      // super-blocks
      {"q2_K", GGML_TYPE_Q2_K, 768, 9, 3, 1, 1, 1, 1, false, BView::Plain},
      {"q3_K", GGML_TYPE_Q3_K, 512, 7, 2, 1, 1, 1, 1, false, BView::Plain},
      {"q4_K", GGML_TYPE_Q4_K, 768, 17, 5, 1, 1, 1, 1, false, BView::WideRows},
      {"q5_K", GGML_TYPE_Q5_K, 512, 9, 3, 1, 1, 1, 1, true, BView::Plain},
      {"q6_K", GGML_TYPE_Q6_K, 512, 11, 4, 1, 1, 2, 1, false, BView::Plain},
  };
  const int best = ggml_compat_vec_level_supported();
  uint32_t seed = 101;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* a = make_weights(ctx.get(), c, seed);
    ggml_tensor* b = make_activations(ctx.get(), c, seed + 500);
    seed += 13;
    ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
    const std::vector<double> scale = magnitudes(a, b, c);

    std::vector<double> portable;
    {
      ForcedPath forced(0);
      ASSERT_EQ(compute(ctx.get(), out, 3), GGML_STATUS_SUCCESS);
      portable = read_all(out);
    }
    ASSERT_EQ(portable.size(), scale.size());
    for (int path = 1; path <= best; ++path) {
      SCOPED_TRACE(path_name(path));
      ForcedPath forced(path);
      EXPECT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
      const std::vector<double> got = read_all(out);
      double worst = 0.0;
      size_t worst_at = 0;
      for (size_t e = 0; e < got.size(); ++e) {
        // float accumulation in another order; a lost or doubled term is far outside
        const double ratio = std::fabs(got[e] - portable[e]) / (1e-6 + 2e-6 * scale[e]);
        if (!(ratio <= worst)) {
          worst = ratio;
          worst_at = e;
        }
      }
      EXPECT_LE(worst, 1.0) << "element " << worst_at << ": " << got[worst_at] << " vs " << portable[worst_at];
    }
  }
}

TEST(MulMatKernelPaths, ActivationQuantisersWriteTheSameBytesInEveryFamily) {
  // random rows, rows with exact half quanta (rounding ties), zero blocks, and blocks whose
  // largest magnitude occurs with both signs (the first one sets the Q8_K scale's sign)
  std::vector<float> x(256 * 4);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (float& v : x) {
    v = dist(rng);
  }
  for (int e = 0; e < 256; ++e) {
    x[256 + e] = e % 32 == 0 ? 127.0f : 0.5f * static_cast<float>((e * 7) % 61 - 30);  // ties at d = 1
  }
  for (int e = 512; e < 512 + 96; ++e) {
    x[e] = 0.0f;
  }
  x[800] = -2.75f;
  x[900] = 2.75f;
  for (int e = 768; e < 1024; ++e) {
    if (e != 800 && e != 900) {
      x[e] = std::fmod(x[e], 2.0f);
    }
  }
  const ggml_type types[] = {GGML_TYPE_Q8_0, GGML_TYPE_Q8_1, GGML_TYPE_Q8_K};
  const int best = ggml_compat_vec_level_supported();
  for (ggml_type type : types) {
    SCOPED_TRACE(ggml_type_name(type));
    const size_t bytes = ggml_row_size(type, static_cast<int64_t>(x.size()));
    std::vector<uint8_t> portable(bytes);
    {
      ForcedPath forced(0);
      ggml_get_type_traits_cpu(type)->from_float(x.data(), portable.data(), static_cast<int64_t>(x.size()));
    }
    for (int path = 1; path <= best; ++path) {
      SCOPED_TRACE(path_name(path));
      ForcedPath forced(path);
      std::vector<uint8_t> got(bytes, 0xAB);
      ggml_get_type_traits_cpu(type)->from_float(x.data(), got.data(), static_cast<int64_t>(x.size()));
      EXPECT_EQ(got, portable);
    }
  }
}

// Q4_K blocks from raw bytes: every scale, min and nibble pattern the format allows, with finite
// block scales; Q8_K activations from raw bytes too, -128 included, with matching group sums.
struct RawQ4K {
  std::vector<uint8_t> weights;
  std::vector<uint8_t> activations;
};

constexpr size_t kQ4KBlock = 144;
constexpr size_t kQ8KBlock = 292;

RawQ4K raw_q4_k(int blocks, uint32_t seed, int fill) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
  RawQ4K raw;
  raw.weights.resize(kQ4KBlock * static_cast<size_t>(blocks));
  raw.activations.resize(kQ8KBlock * static_cast<size_t>(blocks));
  for (int b = 0; b < blocks; ++b) {
    uint8_t* w = raw.weights.data() + kQ4KBlock * static_cast<size_t>(b);
    for (size_t i = 4; i < kQ4KBlock; ++i) {
      w[i] = static_cast<uint8_t>(fill >= 0 ? 0xff : byte(rng));
    }
    for (int h = 0; h < 2; ++h) {
      const ggml_fp16_t half = ggml_fp32_to_fp16(scale(rng));
      std::memcpy(w + 2 * h, &half, sizeof half);
    }
    uint8_t* y = raw.activations.data() + kQ8KBlock * static_cast<size_t>(b);
    const float d = scale(rng);
    std::memcpy(y, &d, sizeof d);
    auto* q = reinterpret_cast<int8_t*>(y + 4);
    for (int e = 0; e < 256; ++e) {
      q[e] = static_cast<int8_t>(fill >= 0 ? fill : byte(rng));
    }
    for (int g = 0; g < 16; ++g) {
      int sum = 0;
      for (int e = 0; e < 16; ++e) {
        sum += q[16 * g + e];
      }
      const auto bsum = static_cast<int16_t>(sum);
      std::memcpy(y + 260 + 2 * g, &bsum, sizeof bsum);
    }
  }
  return raw;
}

TEST(MulMatKernelPaths, Q4KDotIsBitIdenticalInEveryFamily) {
  struct Case {
    const char* name;
    int blocks;
    int fill;  // every activation quant and every weight byte at its extreme; -1: random
  };
  const Case cases[] = {
      {"one block", 1, -1},
      {"odd block count", 5, -1},
      {"decoder row", 2, -1},
      {"largest products, negative", 3, -128},
      {"largest products, positive", 3, 127},
  };
  const ggml_vec_dot_t dot = ggml_get_type_traits_cpu(GGML_TYPE_Q4_K)->vec_dot;
  uint32_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawQ4K raw = raw_q4_k(c.blocks, seed++, c.fill);
    const int n = 256 * c.blocks;
    float portable = 0.0f;
    {
      ForcedPath forced(0);
      dot(n, &portable, 0, raw.weights.data(), 0, raw.activations.data(), 0, 1);
    }
    ASSERT_TRUE(std::isfinite(portable));
    for (int path = 1; path <= ggml_compat_vec_level_supported(); ++path) {
      SCOPED_TRACE(path_name(path));
      ForcedPath forced(path);
      float got = std::nanf("");
      dot(n, &got, 0, raw.weights.data(), 0, raw.activations.data(), 0, 1);
      uint32_t got_bits, want_bits;
      std::memcpy(&got_bits, &got, sizeof got);
      std::memcpy(&want_bits, &portable, sizeof portable);
      EXPECT_EQ(got_bits, want_bits) << got << " vs " << portable;
    }
  }
}

// The plan's use_ref flag reaches the matrix product: with it, a process free to use its vector
// families gives the portable bits on both the GEMM and the dot path.
TEST(MulMatKernelPaths, PlanUseRefRunsThePortableKernels) {
  if (ggml_compat_vec_level_supported() == 0) {
    GTEST_SKIP() << "this processor has no vector family";
  }
  const PathCase cases[] = {
      {"f32 gemm", GGML_TYPE_F32, 301, 37, 29, 1, 1, 1, 1, false, BView::Plain},
      {"f32 dots", GGML_TYPE_F32, 301, 37, 2, 1, 1, 1, 1, false, BView::Plain},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* out = ggml_mul_mat(ctx.get(), make_weights(ctx.get(), c, 31), make_activations(ctx.get(), c, 32));
    std::vector<double> portable;
    {
      ForcedPath forced(0);
      ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
      portable = read_all(out);
    }
    ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
    // the vector sums run in another order, so without the flag the bits differ
    ASSERT_NE(read_all(out), portable);

    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    ggml_cplan plan = ggml_graph_plan(graph, 2, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    plan.use_ref = true;
    ASSERT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
    EXPECT_EQ(read_all(out), portable);
  }
}

}  // namespace
