// flash_attn_ext against a double-precision loop and against attention composed from mul_mat,
// soft_max_ext and permutes; its numeric recipes; sinks on soft_max and flash attention.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace ggml_test;

namespace {

// The slot holds a float's bits in an integer array, hence memcpy. The flash attention tests use
// slots 0, 1 and 2 for scale, max_bias and softcap; slot 3 holds the precision as a plain integer.
float param_f32(const ggml_tensor* t, int i) {
  float v;
  std::memcpy(&v, &t->op_params[i], sizeof v);
  return v;
}

double alibi_slope(float max_bias, int64_t n_head, int64_t h) {
  // Without ALiBi the slope is 1, not 0: the mask is still added to the scores, only unscaled.
  if (max_bias <= 0.0f) {
    return 1.0;
  }
  // n2 is the largest power of two not above n_head. With 5 heads and max_bias 8, n2 is 4, m0 is
  // 2^-2 and m1 is 2^-1: heads 0 to 3 get 1/4, 1/16, 1/64 and 1/256, and head 4, past the power of
  // two, gets m1^1 = 1/2.
  const int64_t n2 = static_cast<int64_t>(1) << static_cast<int>(std::floor(std::log2(static_cast<double>(n_head))));
  const double m0 = std::pow(2.0, -max_bias / n2);
  const double m1 = std::pow(2.0, -max_bias / 2.0 / n2);
  return h < n2 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - n2) + 1);
}

// Values of row (i1, i2, i3), decoding quantised blocks from their documented layout.
std::vector<double> row_values(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  // Quantised elements share blocks and cannot be addressed one by one, so the row's start is
  // found from the strides and the whole row is decoded at once.
  if (ggml_is_quantized(t->type)) {
    const auto* row = static_cast<const uint8_t*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    return decode_blocks(t->type, row, t->ne[0]);
  }
  std::vector<double> out;
  for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
    out.push_back(get_element(t, i0, i1, i2, i3));
  }
  return out;
}

// A tensor of a quantised type holding random values in [-1, 1), contiguous.
ggml_tensor* make_quantized(ggml_context* ctx, ggml_type type, const int64_t (&ne)[4], uint32_t seed) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
  for (float& v : values) {
    v = dist(rng);
  }
  // ggml_nrows folds dimensions 1 to 3 into one run of rows, which fits because the tensor is new
  // and packed. ne[0] has to be a whole number of blocks: the Q8_0 case has width 64, two blocks
  // of 32.
  ggml_quantize_chunk(type, values.data(), t->data, 0, ggml_nrows(t), ne[0], nullptr);
  return t;
}

// One set of inputs handed to the fused op, the reference loop and the composed graph, so all of
// them read the same tensors. The tensors belong to the ggml context they were made in and must
// not be used after it is gone.
struct Attention {
  ggml_tensor* q;
  ggml_tensor* k;
  ggml_tensor* v;
  ggml_tensor* mask;   // may be NULL
  ggml_tensor* sinks;  // may be NULL
  float scale;
  float max_bias;
  float softcap;
};

// The attention of every (query, head, batch) in the output's logical order [D_v, n_head, n_q, B].
// round_query: pass the query through K's activation format first, as the row recipe does.
std::vector<double> reference_attention(const Attention& in, bool round_query) {
  const int64_t n_q = in.q->ne[1], n_head = in.q->ne[2], n_batch = in.q->ne[3];
  const int64_t n_kv = in.k->ne[1], d_v = in.v->ne[0];
  // Consecutive query heads share a K/V head. With 6 heads on 2 the ratio is 3: heads 0 to 2 read
  // K/V head 0, heads 3 to 5 read head 1.
  const int64_t ratio = n_head / in.k->ne[2];
  // K's type, not the query's, decides the format the query is rounded to before the dot product;
  // for F32 keys there is nothing to round.
  const ggml_type query_type = ggml_get_type_traits_cpu(in.k->type)->vec_dot_type;
  std::vector<double> out;
  for (int64_t b = 0; b < n_batch; ++b)
    for (int64_t iq = 0; iq < n_q; ++iq)
      for (int64_t h = 0; h < n_head; ++h) {
        std::vector<double> query = row_values(in.q, iq, h, b);
        if (round_query && query_type != GGML_TYPE_F32) {
          query = through_activation_format(query_type, std::vector<float>(query.begin(), query.end()));
        }
        std::vector<double> scores;
        std::vector<int64_t> keys;
        for (int64_t j = 0; j < n_kv; ++j) {
          double m = 0.0;
          if (in.mask != nullptr) {
            // The mask is tiled over heads and batches by the modulo. Its row is taken as iq
            // directly, so a mask may have more rows than there are queries and the surplus goes
            // unread.
            m = get_element(in.mask, j, iq, h % in.mask->ne[2], b % in.mask->ne[3]);
            // A masked key is dropped outright and enters neither the maximum nor the sum. scores
            // and keys therefore grow together, and keys[n] remembers which value row belongs to
            // score n.
            if (m == -INFINITY) {
              continue;
            }
          }
          const std::vector<double> key = row_values(in.k, j, h / ratio, b);
          double dot = 0.0;
          for (size_t d = 0; d < key.size(); ++d) {
            dot += key[d] * query[d];
          }
          double s = in.scale * dot;
          // The cap comes after scaling and before the mask bias, so the bias itself is not
          // limited. With a cap of 3, a score of 6 becomes 3 * tanh(2), about 2.89.
          if (in.softcap != 0.0f) {
            s = in.softcap * std::tanh(s / in.softcap);
          }
          scores.push_back(s + alibi_slope(in.max_bias, n_head, h) * m);
          keys.push_back(j);
        }
        // Subtracting the maximum makes the largest weight exp(0) = 1, so large scores cannot
        // overflow; the common factor cancels in the division by sum.
        double max = -INFINITY;
        for (double s : scores) {
          max = std::max(max, s);
        }
        // The sink is one extra score per head, free of scale, soft cap and mask. It adds to sum
        // but has no value row, so it only shrinks the output: one key with score 0 against a sink
        // of 0 gives half the value row.
        const double sink = in.sinks != nullptr ? get_element(in.sinks, h, 0, 0, 0) : -INFINITY;
        max = std::max(max, sink);
        double sum = in.sinks != nullptr ? std::exp(sink - max) : 0.0;
        std::vector<double> acc(static_cast<size_t>(d_v), 0.0);
        for (size_t n = 0; n < scores.size(); ++n) {
          const double w = std::exp(scores[n] - max);
          sum += w;
          const std::vector<double> value = row_values(in.v, keys[n], h / ratio, b);
          for (int64_t d = 0; d < d_v; ++d) {
            acc[static_cast<size_t>(d)] += w * value[static_cast<size_t>(d)];
          }
        }
        for (double a : acc) {
          // With every key masked and no sink, sum stays 0 and the output is defined as zeros
          // instead of 0 / 0.
          out.push_back(sum > 0.0 ? a / sum : 0.0);
        }
      }
  return out;
}

// Both the table below and the conversion in the thread-spread test fill this by position, so a
// field added or moved here has to be followed in both places.
struct FlashCase {
  const char* name;
  int64_t d_k, d_v, n_q, n_kv, n_head, n_head_kv, n_batch;
  ggml_type k_type, v_type;
  bool with_mask;
  // mask_ne2 and mask_ne3 are 1 for a mask shared by all heads or batches, and otherwise have to
  // divide n_head and n_batch. mask_extra_rows makes the mask longer than the queries need.
  int64_t mask_ne2, mask_ne3, mask_extra_rows;
  float scale, max_bias, softcap;
  bool views;  // q permuted from [D, H, n_q, B]; K and V strided windows of a longer cache
  bool sinks;
  bool wide;  // the shape selects the F32 recipe
  // In the table, cases that sum F16 values by the row recipe get 4e-3, since that sum is rounded
  // to F16 along the way. The wide recipe sums in F32, so its F16 case is held to 1e-6.
  double abs_tol;
};

// AgreesWithComposedSoftMaxAttention picks entries by index, so new cases belong at the end;
// inserting one earlier would silently pair its names and tolerances with other shapes.
const FlashCase kFlashCases[] = {
    {"f32 k/v, no mask",
     40,
     40,
     3,
     11,
     2,
     2,
     1,
     GGML_TYPE_F32,
     GGML_TYPE_F32,
     false,
     1,
     1,
     0,
     0.15f,
     0,
     0,
     false,
     false,
     false,
     1e-6},
    {"f16 k/v, mask, gqa 6 on 2, two batches",
     32,
     24,
     5,
     13,
     6,
     2,
     2,
     GGML_TYPE_F16,
     GGML_TYPE_F16,
     true,
     1,
     1,
     2,
     0.2f,
     0,
     0,
     false,
     false,
     false,
     4e-3},
    {"f16 k, f32 v, mask tiled over heads and batch",
     16,
     20,
     4,
     9,
     6,
     3,
     2,
     GGML_TYPE_F16,
     GGML_TYPE_F32,
     true,
     3,
     2,
     0,
     0.3f,
     0,
     0,
     false,
     false,
     false,
     1e-6},
    {"alibi and soft cap",
     24,
     8,
     3,
     10,
     5,
     5,
     1,
     GGML_TYPE_F32,
     GGML_TYPE_F16,
     true,
     1,
     1,
     0,
     0.5f,
     8.0f,
     3.0f,
     false,
     false,
     false,
     4e-3},
    {"q8_0 k, f32 v", 64, 16, 2,     7,     2,     1,   1, GGML_TYPE_Q8_0, GGML_TYPE_F32, true, 1, 1, 0,
     0.125f,          0,  0,  false, false, false, 1e-6},
    {"views: permuted q, strided k/v",
     16,
     16,
     5,
     9,
     4,
     2,
     2,
     GGML_TYPE_F16,
     GGML_TYPE_F16,
     true,
     1,
     1,
     0,
     0.25f,
     0,
     0,
     true,
     false,
     false,
     4e-3},
    {"sinks", 16, 12, 3, 8, 4, 2, 1, GGML_TYPE_F32, GGML_TYPE_F32, true, 1, 1, 0, 0.4f, 0, 0, false, true, false, 1e-6},
    {"wide recipe: 70 queries, f16 k/v",
     16,
     16,
     70,
     12,
     2,
     1,
     1,
     GGML_TYPE_F16,
     GGML_TYPE_F16,
     true,
     1,
     1,
     0,
     0.25f,
     0,
     0,
     false,
     false,
     true,
     1e-6},
    {"wide recipe: 64 queries, f32 k/v, views",
     8,
     8,
     64,
     5,
     3,
     3,
     1,
     GGML_TYPE_F32,
     GGML_TYPE_F32,
     false,
     1,
     1,
     0,
     0.5f,
     0,
     0,
     true,
     false,
     true,
     1e-6},
    {"one query over 600 keys stays on the row recipe",
     8,
     8,
     1,
     600,
     2,
     2,
     1,
     GGML_TYPE_F16,
     GGML_TYPE_F16,
     true,
     1,
     1,
     0,
     0.5f,
     0,
     0,
     false,
     false,
     false,
     4e-3},
    // a long encoder's shape in small: narrow heads, many query tiles or rows, shared unevenly by 7 threads
    {"f32 k/v, width 8, 700 queries x 130 keys (tiles)",
     8,
     8,
     700,
     130,
     2,
     2,
     1,
     GGML_TYPE_F32,
     GGML_TYPE_F32,
     false,
     1,
     1,
     0,
     0.35f,
     0,
     0,
     false,
     false,
     true,
     1e-6},
    {"f32 k/v, width 36, 203 queries x 90 keys (rows)",
     36,
     36,
     203,
     90,
     3,
     3,
     1,
     GGML_TYPE_F32,
     GGML_TYPE_F32,
     false,
     1,
     1,
     0,
     0.17f,
     0,
     0,
     false,
     false,
     false,
     1e-6},
};

// Inputs for a case in ctx; K and V hold 3 more rows than used when views are asked for.
Attention make_attention(ggml_context* ctx, const FlashCase& c, uint32_t seed) {
  // Value initialisation leaves mask and sinks null, which is how the functions taking an
  // Attention learn that a case has none. At most five seeds are used up here, so callers that
  // step by 10 never reuse one.
  Attention in{};
  const int64_t q_ne[4] = {c.d_k, c.n_q, c.n_head, c.n_batch};
  in.q = make_input(ctx, GGML_TYPE_F32, q_ne, c.views ? Layout::Permuted : Layout::Contiguous, seed++);
  auto key_or_value = [&](ggml_type type, int64_t d) {
    const int64_t ne[4] = {d, c.n_kv, c.n_head_kv, c.n_batch};
    // A quantised type is handled before views is looked at, so such K or V is packed even in a
    // case that asks for views.
    if (ggml_is_quantized(type)) {
      return make_quantized(ctx, type, ne, seed++);
    }
    if (!c.views) {
      return make_input(ctx, type, ne, Layout::Contiguous, seed++);
    }
    // The view starts at row 2 and takes n_kv rows: for 9 keys the cache has 12 rows and rows 2 to
    // 10 are used. Rows 0, 1 and 11 hold random values too, so an op that ignored the offset, or
    // the gaps between heads, would give visibly different results.
    const int64_t cache_rows = c.n_kv + 3;
    ggml_tensor* cache = ggml_new_tensor_4d(ctx, type, d, cache_rows, c.n_head_kv, c.n_batch);
    fill_uniform(cache, seed++);
    return ggml_view_4d(ctx, cache, d, c.n_kv, c.n_head_kv, c.n_batch, cache->nb[1], cache->nb[2], cache->nb[3],
                        2 * cache->nb[1]);
  };
  in.k = key_or_value(c.k_type, c.d_k);
  in.v = key_or_value(c.v_type, c.d_v);
  if (c.with_mask) {
    const int64_t m_ne[4] = {c.n_kv, c.n_q + c.mask_extra_rows, c.mask_ne2, c.mask_ne3};
    // The finite mask entries are not zero, so they act as real biases on the scores and would
    // show up if the op treated the mask as merely on or off.
    in.mask = make_input(ctx, GGML_TYPE_F16, m_ne, Layout::Contiguous, seed++, -2.0f, 1.0f);
    // a different masked-out key in each row, and one row keeping a single key
    for (int64_t i3 = 0; i3 < m_ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < m_ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < m_ne[1]; ++i1) {
          // With 13 keys and the first plane, rows 0 to 3 lose keys 0, 5, 10 and 2.
          set_element(in.mask, (i1 * 5 + i2 + i3) % c.n_kv, i1, i2, i3, -INFINITY);
          // Query 1 keeps key 0 alone, so without sinks its output is just value row 0. Key 0 is
          // written last because the step above may have masked it, which would leave the row
          // empty.
          if (i1 == 1) {
            for (int64_t j = 1; j < c.n_kv; ++j) {
              set_element(in.mask, j, i1, i2, i3, -INFINITY);
            }
            set_element(in.mask, 0, i1, i2, i3, 0.0);
          }
        }
  }
  if (c.sinks) {
    in.sinks = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.n_head);
    fill_uniform(in.sinks, seed++, -1.0f, 3.0f);
  }
  in.scale = c.scale;
  in.max_bias = c.max_bias;
  in.softcap = c.softcap;
  return in;
}

// Sinks are attached to the finished node, as the builder has no parameter for them; this has to
// happen before the node is computed.
ggml_tensor* flash(ggml_context* ctx, const Attention& in) {
  ggml_tensor* out = ggml_flash_attn_ext(ctx, in.q, in.k, in.v, in.mask, in.scale, in.max_bias, in.softcap);
  if (in.sinks != nullptr) {
    ggml_flash_attn_ext_add_sinks(out, in.sinks);
  }
  return out;
}

TEST(OpsFlashAttn, MatchesReferenceLoop) {
  uint32_t seed = 700;
  for (const FlashCase& c : kFlashCases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const Attention in = make_attention(ctx.get(), c, seed);
    seed += 10;
    ggml_tensor* out = flash(ctx.get(), in);
    ASSERT_EQ(out->type, GGML_TYPE_F32);
    // Heads come before queries in the output, whereas q has them the other way round. The
    // reference loop pushes its rows in this same order.
    const int64_t expected_ne[4] = {c.d_v, c.n_head, c.n_q, c.n_batch};
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(out->ne[d], expected_ne[d]) << "dim " << d;
    }
    EXPECT_EQ(param_f32(out, 0), c.scale);
    EXPECT_EQ(param_f32(out, 1), c.max_bias);
    EXPECT_EQ(param_f32(out, 2), c.softcap);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    // The wide recipe keeps the query in F32, so the reference must not round it there; the row
    // recipe must see it rounded. Passing the opposite flag would matter for F16 and Q8_0 keys and
    // change nothing for F32 ones.
    const std::vector<double> expected = reference_attention(in, !c.wide);
    EXPECT_LE(worst_error_ratio(read_all(out), expected, c.abs_tol, 1e-5), 1.0);
  }
}

// A decoder step's few query rows over many keys are spread over the threads: each (row, block
// of keys) is scored and weighted by one part and each (row, 16 output columns) folded by one, so
// rows fewer than the threads still keep every thread busy. Every thread count must give the
// bits of one thread (whose recipe the hashes pin) and the double-precision loop's values, with
// key counts that end in a part block, a row the mask empties, a row left one key (its later
// blocks all -inf), a block of keys masked whole for another row, ALiBi, soft-cap and sinks.
TEST(OpsFlashAttn, FewRowsSpreadOverThreadsKeepTheBitsOfOneThread) {
  // The part of FlashCase that varies in this test. The rest is fixed where it is expanded below:
  // scale 0.125, no views, a mask shared over batches without extra rows, and the row recipe.
  struct SpreadCase {
    const char* name;
    int64_t d_k, d_v, n_q, n_kv, n_head, n_head_kv, n_batch;
    ggml_type k_type, v_type;
    bool mask;
    int64_t mask_ne2;
    float max_bias, softcap;
    bool sinks;
    double abs_tol;
  };
  const SpreadCase cases[] = {
      {"decoder step: 8 heads x 1 query over 1500 keys", 64, 64, 1, 1500, 8, 8, 1, GGML_TYPE_F16, GGML_TYPE_F16, false,
       1, 0.0f, 0.0f, false, 4e-3},
      {"6 heads x 2 queries over 300 keys, mask", 64, 64, 2, 300, 6, 6, 1, GGML_TYPE_F16, GGML_TYPE_F16, true, 1, 0.0f,
       0.0f, false, 4e-3},
      {"f16 k, f32 v, gqa 4 on 2, 333 keys, mask per head, alibi, soft-cap", 32, 32, 3, 333, 4, 2, 1, GGML_TYPE_F16,
       GGML_TYPE_F32, true, 4, 8.0f, 20.0f, false, 1e-5},
      {"f32 k/v, width 128, 5 heads over 257 keys, mask, sinks", 128, 128, 1, 257, 5, 5, 1, GGML_TYPE_F32,
       GGML_TYPE_F32, true, 1, 0.0f, 0.0f, true, 1e-6},
      {"f16, width 80, 3 heads, two batches, 640 keys", 80, 80, 1, 640, 3, 3, 2, GGML_TYPE_F16, GGML_TYPE_F16, true, 1,
       0.0f, 0.0f, false, 4e-3},
      {"f16, width 256 (four spans a row), 2 heads over 300 keys", 256, 256, 1, 300, 2, 1, 1, GGML_TYPE_F16,
       GGML_TYPE_F16, false, 1, 0.0f, 0.0f, false, 4e-3},
  };
  uint32_t seed = 1300;
  for (const SpreadCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    const FlashCase c{sc.name,    sc.d_k,      sc.d_v,     sc.n_q,  sc.n_kv,     sc.n_head, sc.n_head_kv,
                      sc.n_batch, sc.k_type,   sc.v_type,  sc.mask, sc.mask_ne2, 1,         0,
                      0.125f,     sc.max_bias, sc.softcap, false,   sc.sinks,    false,     sc.abs_tol};
    ContextPtr ctx = make_context(size_t{64} << 20);
    Attention in = make_attention(ctx.get(), c, seed);
    seed += 10;
    // These writes replace the pattern make_attention left in the first plane. The test on n_q
    // keeps the write to row 2 inside the mask; only the case with 3 queries has that row, and its
    // 333 keys include 128 to 255.
    if (in.mask != nullptr) {
      // query 0 of the first head's plane: every key masked; query 2: keys 128..255 masked
      for (int64_t j = 0; j < sc.n_kv; ++j) {
        set_element(in.mask, j, 0, 0, 0, -INFINITY);
        if (sc.n_q > 2 && j >= 128 && j < 256) {
          set_element(in.mask, j, 2, 0, 0, -INFINITY);
        }
      }
    }
    ggml_tensor* out = flash(ctx.get(), in);
    ASSERT_EQ(compute(ctx.get(), out, 1), GGML_STATUS_SUCCESS);
    // The bytes are copied because each later compute writes into the same tensor. Comparing bytes
    // leaves no tolerance, so the split of the work may not alter even the order of rounding.
    const std::vector<uint8_t> one_thread = raw_bytes(out);
    // The counts include ones that do not divide the rows evenly and ones above their number: 8
    // heads with 1 query make 8 rows, fewer than 11 or 16 threads.
    for (int threads : {2, 3, 4, 5, 6, 7, 11, 16}) {
      ASSERT_EQ(compute(ctx.get(), out, threads), GGML_STATUS_SUCCESS);
      EXPECT_EQ(raw_bytes(out), one_thread) << threads << " threads";
    }
    // out now holds the 16-thread result. The reference rounds the query, since all these cases
    // belong to the row recipe.
    EXPECT_LE(worst_error_ratio(read_all(out), reference_attention(in, true), c.abs_tol, 1e-5), 1.0);
  }
}

// Attention written with the ordinary operations, as the engine's non-flash path builds it.
ggml_tensor* composed_attention(ggml_context* ctx, const Attention& in) {
  // The product has shape [n_kv, n_q, n_head, B], one row of scores per query; mul_mat repeats a K
  // head over consecutive query heads when there are fewer of them, like ratio in the reference.
  ggml_tensor* kq = ggml_mul_mat(ctx, in.k, in.q);
  kq = ggml_soft_max_ext(ctx, kq, in.mask, in.scale, in.max_bias);
  if (in.sinks != nullptr) {
    ggml_soft_max_add_sinks(kq, in.sinks);
  }
  // mul_mat sums along the first dimension, so V is turned to [n_kv, D_v, ...] to sum over keys.
  // It refuses a transposed first operand, hence the copy by ggml_cont.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, in.v, 1, 0, 2, 3));
  ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);
  // Swaps queries and heads, from [D_v, n_q, n_head, B] to the fused op's [D_v, n_head, n_q, B],
  // so that both results are read in the same order.
  return ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
}

// An independent check on the fused op that does not rely on the reference loop. Each mask row
// made by make_attention keeps at least one key, so the plain softmax never has to divide by zero.
TEST(OpsFlashAttn, AgreesWithComposedSoftMaxAttention) {
  struct Case {
    const char* name;
    size_t flash_case;  // index into kFlashCases
    double abs_tol;     // the composed F16 path rounds the probabilities to F16 for mul_mat
  };
  const Case cases[] = {
      {"f32", 0, 1e-6},   {"f16, gqa, mask", 1, 3e-3}, {"mask tiled over heads", 2, 1e-5}, {"alibi", 3, 3e-3},
      {"views", 5, 3e-3}, {"sinks", 6, 1e-6},          {"many queries", 7, 3e-3},
  };
  uint32_t seed = 900;
  for (const Case& c : cases) {
    // A copy, so clearing the soft cap does not touch the shared table. The ALiBi entry, index 3,
    // is the one whose cap of 3 is dropped this way.
    FlashCase fc = kFlashCases[c.flash_case];
    fc.softcap = 0.0f;  // the composed form has no soft cap
    SCOPED_TRACE(std::string(c.name) + " (" + fc.name + ")");
    ContextPtr ctx = make_context();
    const Attention in = make_attention(ctx.get(), fc, seed);
    seed += 10;
    ggml_tensor* fused = flash(ctx.get(), in);
    ggml_tensor* composed = composed_attention(ctx.get(), in);
    ASSERT_EQ(compute(ctx.get(), fused, 3), GGML_STATUS_SUCCESS);
    ASSERT_EQ(compute(ctx.get(), composed, 3), GGML_STATUS_SUCCESS);
    for (int d = 0; d < 4; ++d) {
      ASSERT_EQ(fused->ne[d], composed->ne[d]);
    }
    EXPECT_LE(worst_error_ratio(read_all(fused), read_all(composed), c.abs_tol, 1e-5), 1.0);
  }
}

// Small inputs whose result shows which recipe ran: every query is [q0, 0, ...], key j is
// [k0_j, 0, ...], every element of value row j is v_j.
struct RecipeCase {
  // A single expected number is enough: all elements of a value row are equal, so the weighted
  // mean is the same in every output column, and all queries are identical too. k0 and v need the
  // same length, one entry per key.
  const char* name;
  int64_t d;
  int64_t n_q;
  ggml_type k_type, v_type;
  float q0;
  std::vector<float> k0, v;
  double expected;
};

TEST(OpsFlashAttn, FollowsTheCpuNumericRecipes) {
  // F16 values just above 1 lie 2^-10 apart, so 1 + 2^-12 is below the halfway point 2^-11 and
  // falls to 1.
  const float q_between_halves = 1.0f + 0x1p-12f;  // not an F16 value: rounds to 1
  // Keys 0 and 1 score 0 and q, so key 1 weighs 1 / (1 + exp(-q)), and with values 0 and 1 that
  // weight is the output. The rounded and exact queries differ by about 4.8e-5 in the result, far
  // more than the 1e-6 allowed below.
  const double sigmoid_rounded = 1.0 / (1.0 + std::exp(-1.0));
  const double sigmoid_exact = 1.0 / (1.0 + std::exp(-static_cast<double>(q_between_halves)));
  // Equal scores give three weights of 1. In F16, 1 + 2^-11 is a tie that goes to the even
  // neighbour 1, and so does the second addition, leaving 1/3. In F32 both tails survive as 2^-10,
  // about 3.3e-4 more after the division by 3.
  const std::vector<float> small_tail = {1.0f, 0x1p-11f, 0x1p-11f};  // lost when summed in F16
  const double f16_sum = 1.0 / 3.0;
  const double f32_sum = (1.0 + 0x1p-10) / 3.0;
  // The last four entries mark where the F32 recipe applies: 64 queries of width 8 with F16 for
  // both K and V take it, while width 12, or F16 keys with F32 values, fall back to the row
  // recipe.
  const RecipeCase cases[] = {
      {"f16 k rounds the query to f16",
       8,
       1,
       GGML_TYPE_F16,
       GGML_TYPE_F32,
       q_between_halves,
       {0, 1},
       {0, 1},
       sigmoid_rounded},
      {"f32 k keeps the query", 8, 1, GGML_TYPE_F32, GGML_TYPE_F32, q_between_halves, {0, 1}, {0, 1}, sigmoid_exact},
      {"f16 v sums in f16", 8, 1, GGML_TYPE_F16, GGML_TYPE_F16, 0, {0, 0, 0}, small_tail, f16_sum},
      {"f32 v sums in f32", 8, 1, GGML_TYPE_F16, GGML_TYPE_F32, 0, {0, 0, 0}, small_tail, f32_sum},
      {"64 queries, f16 k/v: f32 query",
       8,
       64,
       GGML_TYPE_F16,
       GGML_TYPE_F16,
       q_between_halves,
       {0, 1},
       {0, 1},
       sigmoid_exact},
      {"64 queries, f16 k/v: f32 sum", 8, 64, GGML_TYPE_F16, GGML_TYPE_F16, 0, {0, 0, 0}, small_tail, f32_sum},
      {"64 queries, width 12: row recipe", 12, 64, GGML_TYPE_F16, GGML_TYPE_F16, 0, {0, 0, 0}, small_tail, f16_sum},
      {"64 queries, mixed types: row recipe",
       8,
       64,
       GGML_TYPE_F16,
       GGML_TYPE_F32,
       q_between_halves,
       {0, 1},
       {0, 1},
       sigmoid_rounded},
  };
  for (const RecipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const auto n_kv = static_cast<int64_t>(c.k0.size());
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.d, c.n_q, 1);
    ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), c.k_type, c.d, n_kv, 1);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), c.v_type, c.d, n_kv, 1);
    for (int64_t i = 0; i < c.n_q; ++i)
      for (int64_t d = 0; d < c.d; ++d) {
        set_element(q, d, i, 0, 0, d == 0 ? c.q0 : 0.0f);
      }
    for (int64_t j = 0; j < n_kv; ++j)
      for (int64_t d = 0; d < c.d; ++d) {
        // Only element 0 is set, so the dot product is exactly q0 * k0[j] and no summation order
        // can disturb the scores.
        set_element(k, d, j, 0, 0, d == 0 ? c.k0[static_cast<size_t>(j)] : 0.0f);
        set_element(v, d, j, 0, 0, c.v[static_cast<size_t>(j)]);
      }
    ggml_tensor* out = ggml_flash_attn_ext(ctx.get(), q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
    for (double got : read_all(out)) {
      ASSERT_NEAR(got, c.expected, 1e-6);
    }
  }
}

TEST(OpsFlashAttn, FullyMaskedQueryGivesZeros) {
  ContextPtr ctx = make_context();
  const int64_t q_ne[4] = {8, 2, 1, 1};
  const int64_t kv_ne[4] = {8, 3, 1, 1};
  ggml_tensor* q = make_input(ctx.get(), GGML_TYPE_F32, q_ne, Layout::Contiguous, 1);
  ggml_tensor* k = make_input(ctx.get(), GGML_TYPE_F16, kv_ne, Layout::Contiguous, 2);
  ggml_tensor* v = make_input(ctx.get(), GGML_TYPE_F16, kv_ne, Layout::Contiguous, 3);
  ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 3, 2);
  // One row per query over 3 keys: query 0 sees all of them, query 1 none.
  fill_values(mask, {0, 0, 0, -INFINITY, -INFINITY, -INFINITY});
  ggml_tensor* out = ggml_flash_attn_ext(ctx.get(), q, k, v, mask, 1.0f, 0.0f, 0.0f);
  ASSERT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_SUCCESS);
  // Confirms that the zeros of query 1 come from its mask, since an output left entirely at zero
  // would otherwise pass.
  bool first_row_nonzero = false;
  for (int64_t d = 0; d < 8; ++d) {
    first_row_nonzero = first_row_nonzero || get_element(out, d, 0, 0, 0) != 0.0;
    EXPECT_EQ(get_element(out, d, 0, 1, 0), 0.0) << "element " << d;
  }
  EXPECT_TRUE(first_row_nonzero);
}

TEST(OpsFlashAttn, PrecisionIsStoredAndBothAcceptedValuesComputeAlike) {
  ContextPtr ctx = make_context();
  const int64_t q_ne[4] = {16, 3, 2, 1};
  const int64_t kv_ne[4] = {16, 5, 2, 1};
  ggml_tensor* q = make_input(ctx.get(), GGML_TYPE_F32, q_ne, Layout::Contiguous, 11);
  ggml_tensor* k = make_input(ctx.get(), GGML_TYPE_F16, kv_ne, Layout::Contiguous, 12);
  ggml_tensor* v = make_input(ctx.get(), GGML_TYPE_F16, kv_ne, Layout::Contiguous, 13);
  ggml_tensor* plain = ggml_flash_attn_ext(ctx.get(), q, k, v, nullptr, 0.25f, 0.0f, 0.0f);
  // A second node over the same inputs, so the precision setting is the only difference between
  // the two results.
  ggml_tensor* precise = ggml_flash_attn_ext(ctx.get(), q, k, v, nullptr, 0.25f, 0.0f, 0.0f);
  EXPECT_EQ(ggml_flash_attn_ext_get_prec(plain), GGML_PREC_DEFAULT);
  ggml_flash_attn_ext_set_prec(precise, GGML_PREC_F32);
  EXPECT_EQ(ggml_flash_attn_ext_get_prec(precise), GGML_PREC_F32);
  EXPECT_EQ(precise->op_params[3], GGML_PREC_F32);
  ASSERT_EQ(compute(ctx.get(), plain, 2), GGML_STATUS_SUCCESS);
  ASSERT_EQ(compute(ctx.get(), precise, 2), GGML_STATUS_SUCCESS);
  // F32 precision is accepted but must not switch the recipe: even with F16 keys and values the
  // bytes are those of the default setting.
  EXPECT_EQ(raw_bytes(plain), raw_bytes(precise));
}

TEST(OpsFlashAttn, UnsupportedCombinationsFailTheComputation) {
  struct Case {
    const char* name;
    ggml_type q_type;
    int32_t prec;
    bool transposed_v;  // elements of a value row are strided
  };
  const Case cases[] = {
      {"unknown precision", GGML_TYPE_F32, 5, false},
      {"f16 query", GGML_TYPE_F16, GGML_PREC_DEFAULT, false},
      {"value rows not packed", GGML_TYPE_F32, GGML_PREC_DEFAULT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const int64_t q_ne[4] = {8, 2, 1, 1};
    const int64_t kv_ne[4] = {8, 4, 1, 1};
    ggml_tensor* q = make_input(ctx.get(), c.q_type, q_ne, Layout::Contiguous, 1);
    ggml_tensor* k = make_input(ctx.get(), GGML_TYPE_F32, kv_ne, Layout::Contiguous, 2);
    ggml_tensor* v =
        make_input(ctx.get(), GGML_TYPE_F32, kv_ne, c.transposed_v ? Layout::Transposed : Layout::Contiguous, 3);
    ggml_tensor* out = ggml_flash_attn_ext(ctx.get(), q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    // Writing the slot directly lets the table hold a number outside the enum. The other two cases
    // store the default here and fail for their own reason: an F16 query, or value rows whose
    // elements are strided.
    out->op_params[3] = c.prec;
    // These combinations pass the builder and are turned down at compute time through the status,
    // unlike the ones in the death test below, which abort while the node is being built.
    EXPECT_EQ(compute(ctx.get(), out, 2), GGML_STATUS_FAILED);
  }
}

TEST(OpsFlashAttnDeath, BuilderRefusesInvalidArguments) {
  // The threadsafe style starts the test binary afresh for each death check instead of continuing
  // from a plain fork, which is unreliable once the process has other threads, as earlier
  // computations may have started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int64_t n_head, n_head_kv;
    ggml_type mask_type;
    // The query tensor below has 4 rows, so 3 is one too few. The other cases keep 4, so that each
    // entry breaks a single rule.
    int64_t mask_rows;
  };
  const Case cases[] = {
      {"f32 mask", 2, 2, GGML_TYPE_F32, 4},
      {"mask shorter than the queries", 2, 2, GGML_TYPE_F16, 3},
      {"query heads not a multiple of kv heads", 3, 2, GGML_TYPE_F16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything, the context included, is built inside the statement, so it exists only in the
    // child process that dies. The pattern is matched against the child's error output, which ties
    // the death to an assertion and not to some other crash.
    EXPECT_DEATH(
        {
          ContextPtr ctx = make_context(1 << 20, true);
          ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 4, c.n_head);
          ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 8, 6, c.n_head_kv);
          ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 8, 6, c.n_head_kv);
          ggml_tensor* mask = ggml_new_tensor_2d(ctx.get(), c.mask_type, 6, c.mask_rows);
          ggml_flash_attn_ext(ctx.get(), q, k, v, mask, 1.0f, 0.0f, 0.0f);
        },
        "GGML_ASSERT");
  }
}

TEST(OpsSoftMaxSinks, SinkJoinsTheNormalisation) {
  ContextPtr ctx = make_context();
  const int64_t ne[4] = {9, 4, 3, 2};
  ggml_tensor* a = make_input(ctx.get(), GGML_TYPE_F32, ne, Layout::Contiguous, 31, -3.0f, 3.0f);
  ggml_tensor* sinks = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3);
  // One sink per index of dimension 2. Scaled scores lie within 1.5 of zero, so nine of them sum
  // to between about 2 and 40, against about 2e-9, 1.6 and 403 for the three sinks.
  fill_values(sinks, {-20.0f, 0.5f, 6.0f});  // negligible, comparable, dominant
  ggml_tensor* out = ggml_soft_max_ext(ctx.get(), a, nullptr, 0.5f, 0.0f);
  ggml_soft_max_add_sinks(out, sinks);
  EXPECT_EQ(out->src[2], sinks);
  ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
  std::vector<double> expected;
  for (int64_t i3 = 0; i3 < ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < ne[1]; ++i1) {
        const double sink = get_element(sinks, i2, 0, 0, 0);
        // The sink enters the denominator as it is, without the 0.5 applied to the scores, and has
        // no output element, so each row sums to less than 1.
        double sum = std::exp(sink);
        for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
          sum += std::exp(0.5 * get_element(a, i0, i1, i2, i3));
        }
        for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
          expected.push_back(std::exp(0.5 * get_element(a, i0, i1, i2, i3)) / sum);
        }
      }
  EXPECT_LE(worst_error_ratio(read_all(out), expected, 1e-7, 1e-5), 1.0);

  ggml_soft_max_add_sinks(out, nullptr);  // detached: an ordinary softmax again
  ASSERT_EQ(compute(ctx.get(), out, 1), GGML_STATUS_SUCCESS);
  // Plane 2 had the dominant sink: with it attached, a row there could sum to at most about 40 /
  // 444, or 0.09. A sum of 1 therefore shows that the sink is really gone.
  double row_sum = 0.0;
  for (int64_t i0 = 0; i0 < ne[0]; ++i0) {
    row_sum += get_element(out, i0, 0, 2, 0);
  }
  EXPECT_NEAR(row_sum, 1.0, 1e-6);
}

}  // namespace
