// Every kernel family this processor can run (portable, AVX2, AVX-512) must agree with the
// portable one on mul_mat, on shapes that leave tails everywhere: reduced lengths that are not a
// multiple of any vector width or of the GEMM's reduction block, odd row counts on both sides,
// broadcast matrices and strided views. The activation quantisers must agree bit for bit, since
// they also write stored tensors.
#include "ggml-compat/src/core/kernel_path.h"
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace ggml_test;

namespace {

// Puts the detected family back whatever the test does.
class ForcedPath {
public:
    explicit ForcedPath(int path) : active_(ggml_compat_cpu_force_kernel_path(path)) {}
    ~ForcedPath() { ggml_compat_cpu_force_kernel_path(-1); }
    ForcedPath(const ForcedPath &) = delete;
    ForcedPath & operator=(const ForcedPath &) = delete;
    int active() const { return active_; }

private:
    int active_;
};

const char * path_name(int path) {
    switch (path) {
    case 0:
        return "portable";
    case 1:
        return "avx2";
    default:
        return "avx512";
    }
}

enum class BView {
    Plain,
    Permuted,  // dims 1 and 2 swapped in memory
    WideRows,  // rows of a wider tensor: row stride larger than the row
};

struct PathCase {
    const char * name;
    ggml_type type;
    int64_t k, m, n;      // reduced length, weight rows, activation rows
    int64_t a2, a3;       // weight matrices
    int64_t b2, b3;       // activation matrices (multiples of a2, a3)
    bool permuted_a;
    BView b_view;
    ggml_type b_type = GGML_TYPE_F32;
};

ggml_tensor * make_weights(ggml_context * ctx, const PathCase & c, uint32_t seed) {
    const int64_t ne[4] = {c.k, c.m, c.a2, c.a3};
    const Layout layout = c.permuted_a ? Layout::Permuted : Layout::Contiguous;
    if (!ggml_is_quantized(c.type)) {
        return make_input(ctx, c.type, ne, layout, seed);
    }
    ggml_tensor * w = c.permuted_a
                          ? ggml_permute(ctx, ggml_new_tensor_4d(ctx, c.type, c.k, c.a2, c.m, c.a3), 0, 2, 1, 3)
                          : ggml_new_tensor_4d(ctx, c.type, c.k, c.m, c.a2, c.a3);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> source(static_cast<size_t>(c.k));
    for (int64_t i3 = 0; i3 < c.a3; ++i3)
        for (int64_t i2 = 0; i2 < c.a2; ++i2)
            for (int64_t i1 = 0; i1 < c.m; ++i1) {
                for (float & v : source) {
                    v = dist(rng);
                }
                char * row = static_cast<char *>(w->data) + i1 * w->nb[1] + i2 * w->nb[2] + i3 * w->nb[3];
                ggml_quantize_chunk(c.type, source.data(), row, 0, 1, c.k, nullptr);
            }
    return w;
}

ggml_tensor * make_activations(ggml_context * ctx, const PathCase & c, uint32_t seed) {
    const int64_t ne[4] = {c.k, c.n, c.b2, c.b3};
    switch (c.b_view) {
    case BView::Permuted:
        return make_input(ctx, c.b_type, ne, Layout::Permuted, seed);
    case BView::WideRows: {
        ggml_tensor * wide = ggml_new_tensor_4d(ctx, c.b_type, c.k + 7, c.n, c.b2, c.b3);
        fill_uniform(wide, seed);
        return ggml_view_4d(ctx, wide, c.k, c.n, c.b2, c.b3, wide->nb[1], wide->nb[2], wide->nb[3], 3 * wide->nb[0]);
    }
    default:
        return make_input(ctx, c.b_type, ne, Layout::Contiguous, seed);
    }
}

// Row i1 of weight matrix (i2, i3) as the values its type stands for.
std::vector<double> weight_values(const ggml_tensor * w, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<double> row(static_cast<size_t>(w->ne[0]));
    if (!ggml_is_quantized(w->type)) {
        for (int64_t t = 0; t < w->ne[0]; ++t) {
            row[static_cast<size_t>(t)] = get_element(w, t, i1, i2, i3);
        }
        return row;
    }
    std::vector<float> values(row.size());
    const char * data = static_cast<const char *>(w->data) + i1 * w->nb[1] + i2 * w->nb[2] + i3 * w->nb[3];
    ggml_get_type_traits(w->type)->to_float(data, values.data(), w->ne[0]);
    return std::vector<double>(values.begin(), values.end());
}

// sum |w| |x| for every output element: the scale of the rounding a float accumulation makes.
std::vector<double> magnitudes(const ggml_tensor * a, const ggml_tensor * b, const PathCase & c) {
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
    const int best = ggml_compat_cpu_detected_kernel_path();
    uint32_t seed = 101;
    for (const PathCase & c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr ctx = make_context();
        ggml_tensor * a = make_weights(ctx.get(), c, seed);
        ggml_tensor * b = make_activations(ctx.get(), c, seed + 500);
        seed += 13;
        ggml_tensor * out = ggml_mul_mat(ctx.get(), a, b);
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
            ASSERT_EQ(forced.active(), path);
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

TEST(MulMatKernelPaths, ForcingAboveTheProcessorClampsToIt) {
    const int best = ggml_compat_cpu_detected_kernel_path();
    ForcedPath forced(best + 5);
    EXPECT_EQ(forced.active(), best);
}

TEST(MulMatKernelPaths, ActivationQuantisersWriteTheSameBytesInEveryFamily) {
    // random rows, rows with exact half quanta (rounding ties), zero blocks, and blocks whose
    // largest magnitude occurs with both signs (the first one sets the Q8_K scale's sign)
    std::vector<float> x(256 * 4);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    for (float & v : x) {
        v = dist(rng);
    }
    for (int e = 0; e < 256; ++e) {
        x[256 + e] = e % 32 == 0 ? 127.0f : 0.5f * static_cast<float>((e * 7) % 61 - 30); // ties at d = 1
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
    const int best = ggml_compat_cpu_detected_kernel_path();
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

} // namespace
