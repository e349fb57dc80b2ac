/* Plain C programs against the public headers only, run through the scheduler with 4 CPU threads
 * and compared with references computed here in double precision. Exit status 0 when all agree.
 *
 * 1. softmax(scale * W·x + mask) with the weights in their own buffer.
 * 2. One decoding step of attention: queries and keys rotated (rope_ext, NEOX), the new keys and
 *    values written into F16 caches at run-time row indices (set_rows), flash attention over the
 *    cached rows with a causal mask, and the result joined with the rotated queries (concat). */
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Prints the reason to stderr and returns 1, so a caller can leave with "return fail(...)" and
   have the result count as one failure. The check functions use the same convention: 0 means
   agreement and a positive number is added to the total in main. */
static int fail(const char* what) {
  fprintf(stderr, "ggml_c_program: %s\n", what);
  return 1;
}

/* Turns a largest difference into 0 or 1 failures and prints it either way. A difference equal to
   the limit passes. Because the test is a negated <=, a NaN handed in as worst takes the failing
   branch. */
static int check_close(const char* what, double worst, double limit) {
  if (!(worst <= limit)) {
    fprintf(stderr, "ggml_c_program: %s: largest difference from the reference %g (limit %g)\n", what, worst, limit);
    return 1;
  }
  printf("ggml_c_program: %s ok (largest difference %g)\n", what, worst);
  return 0;
}

/* ---- 1. softmax of a matrix product ---- */

enum { K = 40, N = 24, T = 7 };

/* One eighth is exact in both float and double, so the scale adds no difference between the graph
   and the reference. */
static const float kScale = 0.125f;

/* The remainder lies in 0..28, so the weights run from -0.28 to 0.28. For n = 1, k = 1: 48 % 29 =
   19, minus 14 is 5, giving 0.1. The graph's data and the reference both call this function, so
   they start from the same floats. */
static float weight(int n, int k) { return 0.02f * (float)(((n * 31 + k * 17) % 29) - 14); }

/* Values run from -0.9 to 0.9. For t = 1, k = 2: 27 % 19 = 8, minus 9 is -1, giving -0.1. */
static float input(int t, int k) { return 0.1f * (float)(((t * 13 + k * 7) % 19) - 9); }

/* Each row t sees only columns n <= t + N - T (a causal-style mask), -inf elsewhere. */
static float mask(int t, int n) { return n <= t + N - T ? 0.0f : -INFINITY; }

/* Builds the graph, lets the scheduler allocate it, fills the inputs, computes, then repeats the
   sum in plain loops from weight(), input() and mask(). Returns 0 or 1. The order matters: the
   input tensors have no memory until the scheduler has allocated the graph. */
static int check_softmax(ggml_backend_t cpu) {
  /* Weights in a no_alloc context, placed in one back-end buffer. */
  struct ggml_init_params weights_params = {4 * ggml_tensor_overhead(), NULL, true};
  struct ggml_context* weights_ctx = ggml_init(weights_params);
  /* ggml gives the contiguous dimension first, so this is N rows of K floats, matching the index n
     * K + k used to fill w_data. */
  struct ggml_tensor* w = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, K, N);
  ggml_set_name(w, "w");
  ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(weights_ctx, cpu);
  if (weights == NULL) {
    return fail("weights allocation failed");
  }
  ggml_backend_buffer_set_usage(weights, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  static float w_data[N * K];
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < K; ++k) {
      w_data[n * K + k] = weight(n, k);
    }
  }
  ggml_backend_tensor_set(w, w_data, 0, ggml_nbytes(w));

  /* The graph. */
  const size_t graph_size = 64;
  /* With no_alloc set, the context holds only tensor headers and the graph structure. The data of
     x, m and the results comes from the scheduler. */
  struct ggml_init_params graph_params = {16 * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false),
                                          NULL, true};
  struct ggml_context* graph_ctx = ggml_init(graph_params);
  struct ggml_tensor* x = ggml_new_tensor_2d(graph_ctx, GGML_TYPE_F32, K, T);
  struct ggml_tensor* m = ggml_new_tensor_2d(graph_ctx, GGML_TYPE_F32, N, T);
  /* Marking x and m as inputs makes the allocator give them their own memory from the start, so
     values written before the compute are not overwritten before they are used. */
  ggml_set_input(x);
  ggml_set_input(m);
  /* The first dimensions of w and x must match (K). The product has shape [N, T]: one row of N
     logits for each input row t. */
  struct ggml_tensor* logits = ggml_mul_mat(graph_ctx, w, x);
  /* Scales the logits, adds the mask and normalises along N, in one operation. The final 0.0f
     leaves the ALiBi bias off. */
  struct ggml_tensor* probs = ggml_soft_max_ext(graph_ctx, logits, m, kScale, 0.0f);
  /* The output flag keeps the allocator from reusing this memory, so the result can still be read
     after the compute. */
  ggml_set_output(probs);
  struct ggml_cgraph* graph = ggml_new_graph_custom(graph_ctx, graph_size, false);
  ggml_build_forward_expand(graph, probs);

  /* Scheduler: reset, allocate, fill the inputs, compute, read the output. */
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, NULL, 1, graph_size, false, true);
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, graph)) {
    return fail("graph allocation failed");
  }
  static float x_data[T * K];
  static float m_data[T * N];
  for (int t = 0; t < T; ++t) {
    for (int k = 0; k < K; ++k) {
      x_data[t * K + k] = input(t, k);
    }
    for (int n = 0; n < N; ++n) {
      /* Row 0 keeps columns 0..17 and the last row, t = 6, keeps all 24, so no row is masked
         completely. */
      m_data[t * N + n] = mask(t, n);
    }
  }
  ggml_backend_tensor_set(x, x_data, 0, ggml_nbytes(x));
  ggml_backend_tensor_set(m, m_data, 0, ggml_nbytes(m));
  enum ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
  if (status != GGML_STATUS_SUCCESS) {
    return fail(ggml_status_to_string(status));
  }
  static float out[T * N];
  ggml_backend_tensor_get(probs, out, 0, ggml_nbytes(probs));

  /* Reference. */
  double worst = 0.0;
  for (int t = 0; t < T; ++t) {
    double row[N];
    /* Masked entries are -inf and never compare greater than this start value, so max ends as the
       largest visible logit. It is finite because each row has at least 18 visible columns. */
    double max = -INFINITY;
    for (int n = 0; n < N; ++n) {
      double dot = 0.0;
      for (int k = 0; k < K; ++k) {
        dot += (double)weight(n, k) * (double)input(t, k);
      }
      row[n] = kScale * dot + mask(t, n);
      if (row[n] > max) {
        max = row[n];
      }
    }
    double sum = 0.0;
    for (int n = 0; n < N; ++n) {
      /* Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum
         is at least 1. Masked entries become exp(-inf) = 0 and drop out of the sum. */
      row[n] = exp(row[n] - max);
      sum += row[n];
    }
    for (int n = 0; n < N; ++n) {
      const double error = fabs(out[t * N + n] - row[n] / sum);
      if (error > worst) {
        worst = error;
      }
    }
  }

  /* The weights need two frees: the buffer owns their data, while the no_alloc context owns only
     the tensor header. */
  ggml_backend_sched_free(sched);
  ggml_free(graph_ctx);
  ggml_backend_buffer_free(weights);
  ggml_free(weights_ctx);
  return check_close("softmax of a matrix product", worst, 1e-6);
}

/* ---- 2. one attention step over F16 caches ---- */

enum {
  HD = 16,  /* head size */
  NH = 4,   /* query heads */
  NKV = 2,  /* key/value heads: two query heads share one */
  CTX = 12, /* cache rows */
  PAST = 5, /* rows already in the caches */
  STEP = 3, /* new tokens */
  /* Eight rows hold real data after the step: 0..4 from before and 5..7 new. Rows 8..11 must stay
     as they were. */
  SEEN = PAST + STEP,
  /* One cache row is 32 values: head 0 in 0..15 and head 1 in 16..31. */
  KV_WIDTH = HD * NKV,
};

/* Passed to rope_ext and used in rotate(), so both sides turn by the same angles. */
static const float kRopeBase = 10000.0f;

/* Rounds through float to F16 and back, which gives the reference the same loss of precision that
   the cached values have. */
static double half_round(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)x)); }

/* Ranges from -0.55 to 0.55; t = h = d = 1 gives 23 % 23 = 0, minus 11, so -0.55. */
static float query_value(int t, int h, int d) { return 0.05f * (float)(((t * 7 + h * 11 + d * 5) % 23) - 11); }

/* Ranges from -0.36 to 0.36 for t >= 0. These are keys before rotation; the cache receives them
   rotated. */
static float key_value(int t, int h, int d) { return 0.04f * (float)(((t * 3 + h * 13 + d * 7) % 19) - 9); }

/* Ranges from -0.8 to 0.8 for t >= 0. Values are stored without rotation, since the position
   enters only through queries and keys. */
static float value_value(int t, int h, int d) { return 0.1f * (float)(((t * 5 + h * 3 + d * 11) % 17) - 8); }

/* Row (position p, kv head h) of the caches before the step. */
static float old_key(int p, int h, int d) { return 0.03f * (float)(((p * 9 + h * 5 + d * 3) % 21) - 10); }

static float old_value(int p, int h, int d) { return 0.07f * (float)(((p * 4 + h * 7 + d * 13) % 15) - 7); }

/* NEOX rotation of one head row at a position: pairs (i, i + HD/2). */
static void rotate(const double* in, int position, double* out) {
  /* in and out must be different arrays: in[i] is read again after out[i] has been written. */
  for (int i = 0; i < HD / 2; ++i) {
    /* Pair 0 turns by the position itself in radians and later pairs turn more slowly. For i = 4
       the factor is 10000^(-0.5) = 0.01, so position 5 turns by 0.05. */
    const double angle = position * pow(kRopeBase, -2.0 * i / HD);
    out[i] = in[i] * cos(angle) - in[i + HD / 2] * sin(angle);
    out[i + HD / 2] = in[i] * sin(angle) + in[i + HD / 2] * cos(angle);
  }
}

/* Runs one step over prefilled caches, then checks three things separately: the cache contents,
   the rotated queries and the attention output. Returns how many of them failed, or 1 when
   allocation or the compute fails first. */
static int check_attention_step(ggml_backend_t cpu) {
  /* Persistent caches: rows of KV_WIDTH halves (all kv heads of one position), in their own buffer. */
  struct ggml_init_params cache_params = {4 * ggml_tensor_overhead(), NULL, true};
  struct ggml_context* cache_ctx = ggml_init(cache_params);
  struct ggml_tensor* k_cache = ggml_new_tensor_2d(cache_ctx, GGML_TYPE_F16, KV_WIDTH, CTX);
  struct ggml_tensor* v_cache = ggml_new_tensor_2d(cache_ctx, GGML_TYPE_F16, KV_WIDTH, CTX);
  ggml_backend_buffer_t caches = ggml_backend_alloc_ctx_tensors(cache_ctx, cpu);
  if (caches == NULL) {
    return fail("cache allocation failed");
  }
  static ggml_fp16_t k_init[CTX * KV_WIDTH];
  static ggml_fp16_t v_init[CTX * KV_WIDTH];
  for (int p = 0; p < CTX; ++p) {
    for (int h = 0; h < NKV; ++h) {
      for (int d = 0; d < HD; ++d) {
        const int i = p * KV_WIDTH + h * HD + d;
        /* Rows from PAST on start as 99, far outside the range of the real data and exact in F16.
           A missed write in rows 5..7, a stray write in rows 8..11 or a read of an unwritten row
           therefore shows up clearly. */
        k_init[i] = ggml_fp32_to_fp16(p < PAST ? old_key(p, h, d) : 99.0f);
        v_init[i] = ggml_fp32_to_fp16(p < PAST ? old_value(p, h, d) : 99.0f);
      }
    }
  }
  /* The caches already have memory in their own buffer, so they can be filled before the graph
     exists, and they keep their contents apart from the memory the scheduler hands out. */
  ggml_backend_tensor_set(k_cache, k_init, 0, ggml_nbytes(k_cache));
  ggml_backend_tensor_set(v_cache, v_init, 0, ggml_nbytes(v_cache));

  const size_t graph_size = 128;
  struct ggml_init_params graph_params = {48 * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false),
                                          NULL, true};
  struct ggml_context* ctx = ggml_init(graph_params);
  /* Tokens are in the third dimension because rope_ext takes one position for each index there;
     all heads of a token share it. */
  struct ggml_tensor* q_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, HD, NH, STEP);
  struct ggml_tensor* k_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, HD, NKV, STEP);
  struct ggml_tensor* v_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, HD, NKV, STEP);
  struct ggml_tensor* positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, STEP);
  struct ggml_tensor* rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, STEP);
  /* One row per new token and one column per visible cache row. The width must equal the number of
     keys given to flash attention, SEEN, not the cache size CTX. */
  struct ggml_tensor* kq_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, SEEN, STEP);
  struct ggml_tensor* inputs[] = {q_in, k_in, v_in, positions, rows, kq_mask};
  for (size_t i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
    ggml_set_input(inputs[i]);
  }

  /* Rotates all HD dimensions. NULL means no custom frequency factors, and the extrapolation
     factor 0.0f switches YaRN off, so the last two numbers have no effect and plain rotation
     remains, as in rotate(). */
  struct ggml_tensor* q =
      ggml_rope_ext(ctx, q_in, positions, NULL, HD, GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  struct ggml_tensor* k =
      ggml_rope_ext(ctx, k_in, positions, NULL, HD, GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  /* Joins the heads of each token into one row of 32 values, then writes row t of the source to
     the cache row named by rows[t], converting F32 to F16 on the way. */
  struct ggml_tensor* k_write = ggml_set_rows(ctx, k_cache, ggml_reshape_2d(ctx, k, KV_WIDTH, STEP), rows);
  struct ggml_tensor* v_write = ggml_set_rows(ctx, v_cache, ggml_reshape_2d(ctx, v_in, KV_WIDTH, STEP), rows);

  /* the first SEEN cache rows as [HD, SEEN, NKV]: head h of position p at p * row + h * HD */
  const size_t es = ggml_type_size(GGML_TYPE_F16);
  /* Viewing k_write instead of k_cache makes attention depend on the write, so it sees the new
     rows. The strides are 64 bytes per position and 32 per head: position 5 of head 1 starts at 5
     * 64 + 32 = 352. */
  struct ggml_tensor* keys = ggml_view_3d(ctx, k_write, HD, SEEN, NKV, KV_WIDTH * es, HD * es, 0);
  struct ggml_tensor* values = ggml_view_3d(ctx, v_write, HD, SEEN, NKV, KV_WIDTH * es, HD * es, 0);
  /* Flash attention wants queries as [HD, STEP, NH], so the permute swaps heads and tokens. The
     scale is 1 / sqrt(16) = 0.25; the two zeros leave ALiBi bias and logit soft-capping off. */
  struct ggml_tensor* attn = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), keys, values, kq_mask,
                                                 1.0f / sqrtf((float)HD), 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(attn, GGML_PREC_F32);
  /* [HD, NH, STEP] attention followed by the rotated queries: [HD, 2 NH, STEP] */
  struct ggml_tensor* joined = ggml_concat(ctx, attn, q, 1);
  ggml_set_output(joined);

  struct ggml_cgraph* graph = ggml_new_graph_custom(ctx, graph_size, false);
  /* Adding the writes first places them ahead of the attention nodes. The graph of joined reaches
     them again through the views, but a node already present is not added twice. */
  ggml_build_forward_expand(graph, k_write);
  ggml_build_forward_expand(graph, v_write);
  ggml_build_forward_expand(graph, joined);

  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, NULL, 1, graph_size, false, true);
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, graph)) {
    return fail("attention graph allocation failed");
  }
  static float q_data[STEP * NH * HD];
  static float k_data[STEP * NKV * HD];
  static float v_data[STEP * NKV * HD];
  int32_t position_data[STEP];
  int64_t row_data[STEP];
  ggml_fp16_t mask_data[STEP * SEEN];
  for (int t = 0; t < STEP; ++t) {
    /* Cache row and position are the same number here, 5..7 for the three new tokens. The
       reference relies on this when it rotates the key of row p by p. */
    position_data[t] = PAST + t;
    row_data[t] = PAST + t;
    for (int h = 0; h < NH; ++h) {
      for (int d = 0; d < HD; ++d) {
        q_data[(t * NH + h) * HD + d] = query_value(t, h, d);
      }
    }
    for (int h = 0; h < NKV; ++h) {
      for (int d = 0; d < HD; ++d) {
        k_data[(t * NKV + h) * HD + d] = key_value(t, h, d);
        v_data[(t * NKV + h) * HD + d] = value_value(t, h, d);
      }
    }
    for (int j = 0; j < SEEN; ++j) {
      /* Token t sees the old rows, the earlier new tokens and itself: rows 0..5 for t = 0 and all
         eight for t = 2. */
      mask_data[t * SEEN + j] = ggml_fp32_to_fp16(j <= PAST + t ? 0.0f : -INFINITY);
    }
  }
  ggml_backend_tensor_set(q_in, q_data, 0, sizeof q_data);
  ggml_backend_tensor_set(k_in, k_data, 0, sizeof k_data);
  ggml_backend_tensor_set(v_in, v_data, 0, sizeof v_data);
  ggml_backend_tensor_set(positions, position_data, 0, sizeof position_data);
  ggml_backend_tensor_set(rows, row_data, 0, sizeof row_data);
  ggml_backend_tensor_set(kq_mask, mask_data, 0, sizeof mask_data);
  enum ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
  if (status != GGML_STATUS_SUCCESS) {
    return fail(ggml_status_to_string(status));
  }
  static float out[STEP * 2 * NH * HD];
  static ggml_fp16_t k_after[CTX * KV_WIDTH];
  static ggml_fp16_t v_after[CTX * KV_WIDTH];
  ggml_backend_tensor_get(joined, out, 0, sizeof out);
  /* set_rows writes in place, so the result is read from the cache tensors themselves. */
  ggml_backend_tensor_get(k_cache, k_after, 0, sizeof k_after);
  ggml_backend_tensor_get(v_cache, v_after, 0, sizeof v_after);

  /* Reference: the caches as they should be after the writes, then attention per query and head. */
  static double k_ref[CTX][NKV][HD];
  static double v_ref[CTX][NKV][HD];
  static double q_ref[STEP][NH][HD];
  for (int p = 0; p < CTX; ++p) {
    for (int h = 0; h < NKV; ++h) {
      double raw[HD], rotated[HD];
      for (int d = 0; d < HD; ++d) {
        /* Only p = 5..7 gives a token index that is used. For other rows, including the negative
           indexes below PAST, the rotated result is computed but not selected. */
        raw[d] = key_value(p - PAST, h, d);
      }
      rotate(raw, p, rotated);
      for (int d = 0; d < HD; ++d) {
        const int fresh = p >= PAST && p < SEEN;
        /* Each row has one of three sources: the old contents, the new rotated key, or the
           untouched 99. All are rounded to F16 because that is what the cache stores. */
        k_ref[p][h][d] = half_round(p < PAST ? old_key(p, h, d) : fresh ? rotated[d] : 99.0);
        v_ref[p][h][d] = half_round(p < PAST ? old_value(p, h, d) : fresh ? value_value(p - PAST, h, d) : 99.0);
      }
    }
  }
  double worst_cache = 0.0;
  for (int p = 0; p < CTX; ++p) {
    for (int h = 0; h < NKV; ++h) {
      for (int d = 0; d < HD; ++d) {
        const int i = p * KV_WIDTH + h * HD + d;
        const double ek = fabs(ggml_fp16_to_fp32(k_after[i]) - k_ref[p][h][d]);
        const double ev = fabs(ggml_fp16_to_fp32(v_after[i]) - v_ref[p][h][d]);
        worst_cache = fmax(worst_cache, fmax(ek, ev));
      }
    }
  }
  double worst_rope = 0.0;
  double worst_attn = 0.0;
  for (int t = 0; t < STEP; ++t) {
    for (int h = 0; h < NH; ++h) {
      double raw[HD];
      for (int d = 0; d < HD; ++d) {
        raw[d] = query_value(t, h, d);
      }
      rotate(raw, PAST + t, q_ref[t][h]);
      for (int d = 0; d < HD; ++d) {
        /* The concat puts attention heads at 0..3 and query heads at 4..7 of each token. For t =
           1, h = 2, d = 0 the index is (8 + 4 + 2) * 16 = 224. */
        const double got = out[(t * 2 * NH + NH + h) * HD + d];
        worst_rope = fmax(worst_rope, fabs(got - q_ref[t][h][d]));
      }

      /* Query heads 0 and 1 use key/value head 0; heads 2 and 3 use head 1. */
      const int kv = h / (NH / NKV);
      double scores[SEEN];
      double max = -INFINITY;
      /* The loop bound plays the part of the causal mask. Scores past it are never set, so the
         second loop must stop at the same row. */
      for (int j = 0; j <= PAST + t; ++j) {
        double dot = 0.0;
        for (int d = 0; d < HD; ++d) {
          dot += q_ref[t][h][d] * k_ref[j][kv][d];
        }
        scores[j] = dot / sqrt((double)HD);
        max = fmax(max, scores[j]);
      }
      double sum = 0.0;
      double acc[HD] = {0};
      for (int j = 0; j <= PAST + t; ++j) {
        /* As in the first check, the maximum is subtracted to keep exp in range; the division by
           sum is left to the comparison below. */
        const double e = exp(scores[j] - max);
        sum += e;
        for (int d = 0; d < HD; ++d) {
          acc[d] += e * v_ref[j][kv][d];
        }
      }
      for (int d = 0; d < HD; ++d) {
        const double got = out[(t * 2 * NH + h) * HD + d];
        worst_attn = fmax(worst_attn, fabs(got - acc[d] / sum));
      }
    }
  }

  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  ggml_backend_buffer_free(caches);
  ggml_free(cache_ctx);

  int failures = 0;
  /* one F16 rounding step of values below 4 */
  failures += check_close("cache rows written by set_rows", worst_cache, 2e-3);
  /* The queries stay in F32 from rotation to output, which allows a much tighter limit than the
     cached values. */
  failures += check_close("rotated queries (concatenated)", worst_rope, 1e-5);
  /* F16 query rounding and the F16 running output of flash attention */
  failures += check_close("flash attention over the caches", worst_attn, 3e-3);
  return failures;
}

/* Both checks run even if the first one fails, so one run reports every disagreement. Their counts
   are added and reduced to 0 or 1 for the exit status. */
int main(void) {
  /* Back end: the CPU, with 4 threads set through its registry as an application would. */
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, NULL);
  if (cpu == NULL) {
    return fail("no CPU back end");
  }
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
  /* The setter is looked up by name in the registry of the device behind the back end. The lookup
     can yield NULL, so it is tested before the call. */
  ggml_backend_set_n_threads_t set_n_threads =
      (ggml_backend_set_n_threads_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
  if (set_n_threads == NULL) {
    return fail("the CPU registry does not set thread counts");
  }
  set_n_threads(cpu, 4);

  int failures = check_softmax(cpu);
  failures += check_attention_step(cpu);

  ggml_backend_free(cpu);
  return failures == 0 ? 0 : 1;
}
