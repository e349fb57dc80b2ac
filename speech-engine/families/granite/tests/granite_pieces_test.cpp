// The Granite conformer pieces against plain double-precision loops: block attention with Shaw
// relative positions (blocks that fill the frames exactly and a padded last block), the
// query-transformer attention, and the host tables of distances and masks.
#include "speech-engine/blocks/conformer/tests/graph_rig.h"
#include "speech-engine/families/granite/granite_conformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using transcribe::conformer_test::random_values;
using transcribe::conformer_test::Rig;

// out[o, t] = sum_i w[o * in + i] x[i, t] (+ b[o]) for a ggml [in, out] weight.
std::vector<double> linear(const std::vector<float>& w, const std::vector<float>* b, const std::vector<double>& x,
                           int in, int out, int T) {
  // Frames lie one after another, so feature i of frame t is at t * in + i. Only the first T
  // frames are read, and x may hold more; the attention test uses this to drop its padding frames.
  std::vector<double> y(static_cast<std::size_t>(out) * T, 0.0);
  for (int t = 0; t < T; ++t) {
    for (int o = 0; o < out; ++o) {
      double s = b != nullptr ? (*b)[static_cast<std::size_t>(o)] : 0.0;
      for (int i = 0; i < in; ++i)
        s += double{w[static_cast<std::size_t>(o) * in + i]} * x[static_cast<std::size_t>(t) * in + i];
      y[static_cast<std::size_t>(t) * out + o] = s;
    }
  }
  return y;
}

// Subtracting the largest score first keeps exp from overflowing and does not change the result. A
// score of minus infinity becomes weight 0, but at least one score must be finite or the sum is
// not a usable divisor.
std::vector<double> softmax(std::vector<double> s) {
  double top = -std::numeric_limits<double>::infinity();
  for (double v : s) top = std::max(top, v);
  double sum = 0.0;
  for (double& v : s) {
    v = std::exp(v - top);
    sum += v;
  }
  for (double& v : s) v /= sum;
  return s;
}

// T is the number of frames, C the block length and M the largest relative distance, for which the
// table has 2 * M + 1 rows. The plain loop needs C to be no larger than M so that its row index
// stays inside that table.
struct ShawCase {
  int T;
  int C;
  int M;
};

// The fixture holds no state and exists only to carry the parameter.
class ShawBlockAttention : public ::testing::TestWithParam<ShawCase> {};

TEST_P(ShawBlockAttention, MatchesThePlainLoop) {
  const ShawCase c = GetParam();
  const int H = 8, nh = 2, hd = 4, R = 2 * c.M + 1;
  // Rounds up to whole blocks: 9 frames in blocks of 4 give (9 + 3) / 4 = 3 blocks and 12 padded
  // frames.
  const int NB = (c.T + c.C - 1) / c.C;
  const int padded = NB * c.C;
  const std::vector<float> x = random_values(static_cast<std::size_t>(H) * c.T, 11);
  const std::vector<float> nw = random_values(H, 12, 0.2f);
  const std::vector<float> nb = random_values(H, 13, 0.1f);
  const std::vector<float> wq = random_values(static_cast<std::size_t>(H) * H, 14, 0.5f);
  // One matrix produces keys and values together, hence 2 * H outputs: the first H are keys and
  // the second H are values, across all heads.
  const std::vector<float> wkv = random_values(static_cast<std::size_t>(H) * 2 * H, 15, 0.5f);
  const std::vector<float> rel = random_values(static_cast<std::size_t>(hd) * R, 16, 0.5f);
  const std::vector<float> wo = random_values(static_cast<std::size_t>(H) * H, 17, 0.5f);
  const std::vector<float> bo = random_values(H, 18, 0.1f);
  // The norm weights are moved to around 1 so that the normalised input is not scaled down to
  // almost nothing.
  std::vector<float> norm_w(nw);
  for (float& v : norm_w) v += 1.0f;

  Rig rig;
  ggml_tensor* tx = rig.leaf({H, c.T, 1, 1}, x);
  const transcribe::granite_conformer::ShawAttentionWeights w{
      rig.leaf({H, 1, 1, 1}, norm_w),  rig.leaf({H, 1, 1, 1}, nb),   rig.leaf({H, H, 1, 1}, wq),
      rig.leaf({H, 2 * H, 1, 1}, wkv), rig.leaf({hd, R, 1, 1}, rel), rig.leaf({H, H, 1, 1}, wo),
      rig.leaf({H, 1, 1, 1}, bo)};
  ggml_tensor* dists = ggml_new_tensor_1d(rig.ctx(), GGML_TYPE_I32, std::int64_t{c.C} * c.C);
  ggml_tensor* mask = ggml_new_tensor_3d(rig.ctx(), GGML_TYPE_F32, c.C, c.C, NB);
  // The padding tensor exists only when the frames do not fill the last block; otherwise null is
  // passed, which is the valid form for that case.
  ggml_tensor* pad = padded > c.T ? ggml_new_tensor_2d(rig.ctx(), GGML_TYPE_F32, H, padded - c.T) : nullptr;
  const std::vector<std::int32_t> d = transcribe::granite::attention_dists(c.C, c.M);
  rig.feed(dists, std::vector<float>(d.begin(), d.end()));
  std::vector<float> masks(static_cast<std::size_t>(c.C) * c.C * NB, 0.0f);
  // Counts the real frames in the last block: 9 - 4 * 2 = 1, and 8 - 4 * 1 = 4 when the block is
  // full, in which case the mask stays all zero.
  const int valid = c.T - c.C * (NB - 1);
  const std::vector<float> last = transcribe::granite::last_block_mask(c.C, valid);
  // Only the final C * C entries belong to the last block, so the copy is aligned to the end and
  // the earlier blocks stay open.
  std::copy(last.begin(), last.end(), masks.end() - static_cast<std::ptrdiff_t>(last.size()));
  rig.feed(mask, masks);
  if (pad != nullptr) rig.feed(pad, std::vector<float>(static_cast<std::size_t>(H) * (padded - c.T), 0.0f));
  ggml_tensor* out =
      transcribe::granite_conformer::shaw_block_attn(rig.ctx(), tx, pad, dists, mask, w, nh, hd, c.C, NB, c.T, 1e-5f);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(rig.compute({out}));
  const std::vector<float> got = rig.read(out);

  // Plain loop: norm, zero frames after it, per block content plus relative scores.
  std::vector<double> z(static_cast<std::size_t>(H) * padded, 0.0);
  for (int t = 0; t < c.T; ++t) {
    double mean = 0.0, var = 0.0;
    for (int i = 0; i < H; ++i) mean += x[static_cast<std::size_t>(t) * H + i];
    mean /= H;
    for (int i = 0; i < H; ++i) var += std::pow(x[static_cast<std::size_t>(t) * H + i] - mean, 2);
    // The variance divides by H, not H - 1, and the epsilon goes inside the square root, as layer
    // normalisation does.
    var /= H;
    for (int i = 0; i < H; ++i) {
      z[static_cast<std::size_t>(t) * H + i] = (x[static_cast<std::size_t>(t) * H + i] - mean) / std::sqrt(var + 1e-5) *
                                                   norm_w[static_cast<std::size_t>(i)] +
                                               nb[static_cast<std::size_t>(i)];
    }
  }
  const std::vector<double> q = linear(wq, nullptr, z, H, H, padded);
  const std::vector<double> kv = linear(wkv, nullptr, z, H, 2 * H, padded);
  std::vector<double> o(static_cast<std::size_t>(H) * padded, 0.0);
  for (int n = 0; n < NB; ++n) {
    for (int h = 0; h < nh; ++h) {
      for (int i = 0; i < c.C; ++i) {
        std::vector<double> s(static_cast<std::size_t>(c.C));
        const std::size_t qi = static_cast<std::size_t>(n * c.C + i);
        for (int j = 0; j < c.C; ++j) {
          const std::size_t kj = static_cast<std::size_t>(n * c.C + j);
          // The row is the query index minus the key index, shifted by M so that it is not
          // negative. With C = 4 and M = 10, query 0 and key 3 use row 7, while query 3 and key 0
          // use row 13.
          const int row = c.M + std::clamp(i - j, -c.C, c.C);
          double dot = 0.0;
          for (int e = 0; e < hd; ++e) {
            const double qv = q[qi * H + static_cast<std::size_t>(h * hd + e)];
            dot += qv * kv[kj * 2 * H + static_cast<std::size_t>(h * hd + e)];
            // The relative row is scored with the same query as the key, and all heads share one
            // table, so the index has no head offset.
            dot += qv * rel[static_cast<std::size_t>(row) * hd + static_cast<std::size_t>(e)];
          }
          s[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
          // Padding keys are hidden from every query of the last block. Queries that are padding
          // themselves are still computed, and their output is cut off afterwards.
          if (n == NB - 1 && j >= valid) s[static_cast<std::size_t>(j)] = -std::numeric_limits<double>::infinity();
        }
        const std::vector<double> p = softmax(s);
        for (int e = 0; e < hd; ++e) {
          double acc = 0.0;
          for (int j = 0; j < c.C; ++j) {
            // The extra H in the index skips the keys and reaches the values of this head.
            acc += p[static_cast<std::size_t>(j)] *
                   kv[static_cast<std::size_t>(n * c.C + j) * 2 * H + static_cast<std::size_t>(H + h * hd + e)];
          }
          o[qi * H + static_cast<std::size_t>(h * hd + e)] = acc;
        }
      }
    }
  }
  // Passing c.T and not padded drops the padding frames before the comparison, matching the length
  // the graph returns.
  const std::vector<double> want = linear(wo, &bo, o, H, H, c.T);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Blocks, ShawBlockAttention,
                         ::testing::Values(ShawCase{8, 4, 10},   // whole blocks: no padding, no mask
                                           ShawCase{9, 4, 6},    // last block holds one frame
                                           ShawCase{7, 4, 4},    // C = M, three frames in the last block
                                           ShawCase{3, 4, 5}));  // a single, partly filled block

TEST(ShawBlockAttention, PaddingWithoutZeroPadIsRefused) {
  Rig rig;
  const int H = 8;
  // Five frames in two blocks of 4 need three frames of padding, yet no padding tensor is given.
  // Weights, distances and mask are null too, so the refusal has to come before any of them is
  // used.
  ggml_tensor* x = rig.leaf({H, 5, 1, 1}, random_values(40, 1));
  const transcribe::granite_conformer::ShawAttentionWeights w{};
  EXPECT_EQ(
      transcribe::granite_conformer::shaw_block_attn(rig.ctx(), x, nullptr, nullptr, nullptr, w, 2, 4, 4, 2, 5, 1e-5f),
      nullptr);
}

TEST(QFormerAttention, MatchesThePlainLoop) {
  // The width P equals heads * d. The function receives queries, keys and values as they are, so
  // the loop below applies no projection and no mask.
  const int P = 8, heads = 2, d = 4, Lq = 3, Lk = 5, N = 2;
  const std::vector<float> q = random_values(static_cast<std::size_t>(P) * Lq * N, 21);
  const std::vector<float> k = random_values(static_cast<std::size_t>(P) * Lk * N, 22);
  const std::vector<float> v = random_values(static_cast<std::size_t>(P) * Lk * N, 23);
  Rig rig;
  ggml_tensor* out = transcribe::granite::qformer_mha(rig.ctx(), rig.leaf({P, Lq, N, 1}, q), rig.leaf({P, Lk, N, 1}, k),
                                                      rig.leaf({P, Lk, N, 1}, v), heads, d);
  ASSERT_TRUE(rig.compute({out}));
  const std::vector<float> got = rig.read(out);
  ASSERT_EQ(got.size(), q.size());
  for (int n = 0; n < N; ++n) {
    for (int h = 0; h < heads; ++h) {
      for (int i = 0; i < Lq; ++i) {
        std::vector<double> s(Lk);
        for (int j = 0; j < Lk; ++j) {
          double dot = 0.0;
          for (int e = 0; e < d; ++e) {
            // The window comes first, then the position, then the head's slice of the width:
            // window 1, query 2, head 1 starts at (1 * 3 + 2) * 8 + 4 = 44.
            dot += double{q[static_cast<std::size_t>((n * Lq + i) * P + h * d + e)]} *
                   k[static_cast<std::size_t>((n * Lk + j) * P + h * d + e)];
          }
          s[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(d));
        }
        const std::vector<double> p = softmax(s);
        for (int e = 0; e < d; ++e) {
          double want = 0.0;
          for (int j = 0; j < Lk; ++j) {
            want += p[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>((n * Lk + j) * P + h * d + e)];
          }
          EXPECT_NEAR(got[static_cast<std::size_t>((n * Lq + i) * P + h * d + e)], want, 1e-5);
        }
      }
    }
  }
}

TEST(GraniteConvModule, MatchesThePlainLoop) {
  const int H = 8, I = 12, K = 5, T = 7;
  const std::vector<float> x = random_values(static_cast<std::size_t>(H) * T, 31);
  std::vector<float> nw = random_values(H, 32, 0.2f);
  for (float& v : nw) v += 1.0f;
  const std::vector<float> nb = random_values(H, 33, 0.1f);
  const std::vector<float> w1 = random_values(static_cast<std::size_t>(H) * 2 * I, 34, 0.5f);
  const std::vector<float> b1 = random_values(2 * I, 35, 0.1f);
  const std::vector<float> dw = random_values(static_cast<std::size_t>(K) * I, 36, 0.5f);
  const std::vector<float> w2 = random_values(static_cast<std::size_t>(I) * H, 37, 0.5f);
  const std::vector<float> b2 = random_values(H, 38, 0.1f);
  // At inference batch normalisation reduces to one factor and one offset for each channel, which
  // is what scale and shift supply.
  std::vector<float> scale = random_values(I, 39, 0.3f);
  for (float& v : scale) v += 1.0f;
  const std::vector<float> shift = random_values(I, 40, 0.2f);

  Rig rig;
  // Only the convolution fields of the layer are filled, so conv_module must not depend on its
  // other tensors.
  transcribe::granite::GraniteEncoderLayer layer;
  layer.norm_conv_w = rig.leaf({H, 1, 1, 1}, nw);
  layer.norm_conv_b = rig.leaf({H, 1, 1, 1}, nb);
  // A kernel of width 1 mixes channels within one frame, so the plain loop can treat this weight
  // as an ordinary matrix through linear.
  layer.pointwise1_w = rig.leaf({1, H, 2 * I, 1}, w1);
  layer.pointwise1_b = rig.leaf({2 * I, 1, 1, 1}, b1);
  layer.depthwise_w = rig.leaf({K, 1, I, 1}, dw);
  layer.pointwise2_w = rig.leaf({1, I, H, 1}, w2);
  layer.pointwise2_b = rig.leaf({H, 1, 1, 1}, b2);
  ggml_tensor* out = transcribe::granite::conv_module(
      rig.ctx(), rig.leaf({H, T, 1, 1}, x), layer, rig.leaf({I, 1, 1, 1}, scale), rig.leaf({I, 1, 1, 1}, shift), K, I);
  ASSERT_TRUE(rig.compute({out}));
  const std::vector<float> got = rig.read(out);

  std::vector<double> z(static_cast<std::size_t>(H) * T);
  for (int t = 0; t < T; ++t) {
    double mean = 0.0, var = 0.0;
    for (int i = 0; i < H; ++i) mean += x[static_cast<std::size_t>(t * H + i)];
    mean /= H;
    for (int i = 0; i < H; ++i) var += std::pow(x[static_cast<std::size_t>(t * H + i)] - mean, 2);
    var /= H;
    for (int i = 0; i < H; ++i) {
      z[static_cast<std::size_t>(t * H + i)] =
          (x[static_cast<std::size_t>(t * H + i)] - mean) / std::sqrt(var + 1e-5) * nw[static_cast<std::size_t>(i)] +
          nb[static_cast<std::size_t>(i)];
    }
  }
  const std::vector<double> u = linear(w1, &b1, z, H, 2 * I, T);
  std::vector<double> gated(static_cast<std::size_t>(I) * T);
  for (int t = 0; t < T; ++t) {
    for (int c = 0; c < I; ++c) {
      // The second half of the channels gates the first through a sigmoid: of the 24 values in a
      // frame, value 12 + c controls value c.
      const double gate = u[static_cast<std::size_t>(t * 2 * I + I + c)];
      gated[static_cast<std::size_t>(t * I + c)] = u[static_cast<std::size_t>(t * 2 * I + c)] / (1.0 + std::exp(-gate));
    }
  }
  std::vector<double> y(static_cast<std::size_t>(I) * T, 0.0);
  for (int t = 0; t < T; ++t) {
    for (int c = 0; c < I; ++c) {
      double acc = 0.0;
      for (int k = 0; k < K; ++k) {
        // The kernel is centred and not flipped: with K = 5, frame t reads t - 2 to t + 2. Frames
        // outside the input are skipped, which equals zero padding and keeps the length at T.
        const int src = t + k - (K - 1) / 2;
        if (src >= 0 && src < T)
          acc += double{dw[static_cast<std::size_t>(c * K + k)]} * gated[static_cast<std::size_t>(src * I + c)];
      }
      const double affine = acc * scale[static_cast<std::size_t>(c)] + shift[static_cast<std::size_t>(c)];
      // Swish is the value times its own sigmoid, and it is applied after the scale and shift;
      // swapping the two would change the result.
      y[static_cast<std::size_t>(t * I + c)] = affine / (1.0 + std::exp(-affine));
    }
  }
  const std::vector<double> want = linear(w2, &b2, y, I, H, T);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << "element " << i;
}

TEST(GraniteTables, DistancesAndLastBlockMask) {
  const std::vector<std::int32_t> d = transcribe::granite::attention_dists(4, 10);
  // The first row belongs to query 0 and falls from 10 as the key index grows; the last belongs to
  // query 3 and starts at 10 + 3 = 13.
  EXPECT_EQ(std::vector<std::int32_t>(d.begin(), d.begin() + 4), (std::vector<std::int32_t>{10, 9, 8, 7}));
  EXPECT_EQ(std::vector<std::int32_t>(d.end() - 4, d.end()), (std::vector<std::int32_t>{13, 12, 11, 10}));

  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> one = transcribe::granite::last_block_mask(3, 1);
  // Each row is a query and each column a key, so one valid frame leaves column 0 open in all
  // three rows, including those of padding queries.
  EXPECT_EQ(one, (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
  // A full block needs no mask, and counts of 0 or less also give an open one. Closing every
  // column would leave the softmax without a finite score.
  for (const int v : {0, 3, -2}) {
    const std::vector<float> open = transcribe::granite::last_block_mask(3, v);
    EXPECT_EQ(open, std::vector<float>(9, 0.0f)) << "v=" << v;
  }
}

}  // namespace
