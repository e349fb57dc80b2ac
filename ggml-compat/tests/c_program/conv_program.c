/* A stride-2 convolution (im2col and a matrix product) followed by a stride-2 direct depthwise
 * convolution, in both the plain and the channel-major layout, through the scheduler with 4 CPU
 * threads, from plain C. Checked against loops computed here in double precision. Exit status 0
 * when they agree. */
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

/* Enum constants, because C needs true constant expressions for the sizes of the static arrays
   below. */
enum { W = 13, H = 10, N = 2, C = 4, K = 3 };
/* Output size for stride 2 and padding 1: the width is (13 + 2 - 2 - 1) / 2 + 1 = 7, and the
   height is 9 / 2 + 1 = 5, as the division rounds down. */
enum { OW1 = (W + 2 - (K - 1) - 1) / 2 + 1, OH1 = (H + 2 - (K - 1) - 1) / 2 + 1 };
/* The same formula applied to 7 by 5 gives 4 by 3. Both depthwise results have this size. */
enum { OW2 = (OW1 + 2 - (K - 1) - 1) / 2 + 1, OH2 = (OH1 + 2 - (K - 1) - 1) / 2 + 1 };

/* The remainder less 11 runs from -11 to 11, so values lie between -0.55 and 0.55. For x = y = n =
   1 the sum is 23, the remainder 0 and the value -0.55. */
static float input_value(int x, int y, int n) { return 0.05f * (float)(((x * 7 + y * 11 + n * 5) % 23) - 11); }

static float conv_weight(int kw, int kh, int c) { return 0.1f * (float)(((kw * 5 + kh * 3 + c * 7) % 13) - 6); }

/* Multiples of 1/8 from -0.5 to 0.5, which a float holds exactly. */
static float dw_weight(int kw, int kh, int c) { return 0.125f * (float)(((kw * 3 + kh * 5 + c * 2) % 9) - 4); }

/* The convolution gathers its data in F16 and multiplies an F16 kernel. */
static double half_round(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

static int fail(const char* what) {
  fprintf(stderr, "ggml_conv_program: %s\n", what);
  return 1;
}

/* Element (x, y, c, n) of a tensor read back into host memory, honouring its strides. */
static float at(const struct ggml_tensor* t, const char* data, int x, int y, int c, int n) {
  /* The strides are in bytes, hence the char pointer. Reading through them lets one function serve
     both the plain and the channel-major result. */
  const float* p = (const float*)(data + x * t->nb[0] + y * t->nb[1] + c * t->nb[2] + n * t->nb[3]);
  return *p;
}

int main(void) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, NULL);
  if (cpu == NULL) {
    return fail("no CPU back end");
  }
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
  ggml_backend_set_n_threads_t set_n_threads =
      (ggml_backend_set_n_threads_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
  if (set_n_threads == NULL) {
    return fail("the CPU registry does not set thread counts");
  }
  set_n_threads(cpu, 4);

  /* Weights: an F16 convolution kernel [K, K, 1, C] and an F32 depthwise kernel [K, K, 1, C]. */
  struct ggml_init_params weights_params = {4 * ggml_tensor_overhead(), NULL, true};
  /* The context holds descriptions only; the data of both kernels is allocated on the back end in
     one buffer a few lines below. */
  struct ggml_context* weights_ctx = ggml_init(weights_params);
  struct ggml_tensor* conv_k = ggml_new_tensor_4d(weights_ctx, GGML_TYPE_F16, K, K, 1, C);
  struct ggml_tensor* dw_k = ggml_new_tensor_4d(weights_ctx, GGML_TYPE_F32, K, K, 1, C);
  ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(weights_ctx, cpu);
  if (weights == NULL) {
    return fail("weights allocation failed");
  }
  ggml_backend_buffer_set_usage(weights, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  static ggml_fp16_t conv_k_data[C * K * K];
  static float dw_k_data[C * K * K];
  for (int c = 0; c < C; ++c) {
    for (int kh = 0; kh < K; ++kh) {
      for (int kw = 0; kw < K; ++kw) {
        /* The kernel column varies fastest, matching the tensor's first dimension: c = 1, kh = 2,
           kw = 0 lands at (1 * 3 + 2) * 3 + 0 = 15. */
        conv_k_data[(c * K + kh) * K + kw] = ggml_fp32_to_fp16(conv_weight(kw, kh, c));
        dw_k_data[(c * K + kh) * K + kw] = dw_weight(kw, kh, c);
      }
    }
  }
  ggml_backend_tensor_set(conv_k, conv_k_data, 0, ggml_nbytes(conv_k));
  ggml_backend_tensor_set(dw_k, dw_k_data, 0, ggml_nbytes(dw_k));

  /* The graph. */
  const size_t graph_size = 64;
  struct ggml_init_params graph_params = {32 * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false),
                                          NULL, true};
  struct ggml_context* graph_ctx = ggml_init(graph_params);
  struct ggml_tensor* x = ggml_new_tensor_4d(graph_ctx, GGML_TYPE_F32, W, H, 1, N);
  ggml_set_input(x);
  struct ggml_tensor* conv = ggml_conv_2d(graph_ctx, conv_k, x, 2, 2, 1, 1, 1, 1); /* [OW1, OH1, C, N] */
  struct ggml_tensor* dw = ggml_conv_2d_dw_direct(graph_ctx, dw_k, conv, 2, 2, 1, 1, 1, 1);
  /* the same depthwise step over a channel-major copy of its input */
  struct ggml_tensor* channel_major = ggml_cont(graph_ctx, ggml_permute(graph_ctx, conv, 1, 2, 0, 3));
  /* The first permute and copy turn [7, 5, 4, 2] into a contiguous [4, 7, 5, 2]. This second
     permute restores the shape [7, 5, 4, 2] without moving data, so neighbouring channels lie one
     float apart. */
  struct ggml_tensor* dw_cm =
      ggml_conv_2d_dw_direct(graph_ctx, dw_k, ggml_permute(graph_ctx, channel_major, 2, 0, 1, 3), 2, 2, 1, 1, 1, 1);
  /* The convolution is also an input to later steps. Marking it as an output keeps its memory from
     being reused, so it can still be read after the run. */
  ggml_set_output(conv);
  ggml_set_output(dw);
  ggml_set_output(dw_cm);
  struct ggml_cgraph* graph = ggml_new_graph_custom(graph_ctx, graph_size, false);
  ggml_build_forward_expand(graph, dw);
  /* Adds only what the graph does not hold yet, so both depthwise branches share a single
     convolution. */
  ggml_build_forward_expand(graph, dw_cm);
  /* The arrays that receive the results are sized from these constants but filled by the tensors'
     own byte counts, so the shapes have to agree first. */
  if (conv->ne[0] != OW1 || conv->ne[1] != OH1 || conv->ne[2] != C || conv->ne[3] != N) {
    return fail("unexpected convolution shape");
  }
  /* Checks that the two branches really differ in layout: channels one float apart in one, columns
     one float apart in the other. */
  if (dw_cm->nb[2] != sizeof(float) || dw->nb[0] != sizeof(float)) {
    return fail("the depthwise results do not keep their input layouts");
  }

  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, NULL, 1, graph_size, false, true);
  ggml_backend_sched_reset(sched);
  /* This gives the input its memory, so it has to come before the input values are written. */
  if (!ggml_backend_sched_alloc_graph(sched, graph)) {
    return fail("graph allocation failed");
  }
  static float x_data[N * H * W];
  for (int n = 0; n < N; ++n) {
    for (int y = 0; y < H; ++y) {
      for (int xw = 0; xw < W; ++xw) {
        x_data[(n * H + y) * W + xw] = input_value(xw, y, n);
      }
    }
  }
  ggml_backend_tensor_set(x, x_data, 0, ggml_nbytes(x));
  enum ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
  if (status != GGML_STATUS_SUCCESS) {
    return fail(ggml_status_to_string(status));
  }
  static char conv_out[sizeof(float) * OW1 * OH1 * C * N];
  static char dw_out[sizeof(float) * OW2 * OH2 * C * N];
  static char dw_cm_out[sizeof(float) * OW2 * OH2 * C * N];
  ggml_backend_tensor_get(conv, conv_out, 0, ggml_nbytes(conv));
  ggml_backend_tensor_get(dw, dw_out, 0, ggml_nbytes(dw));
  ggml_backend_tensor_get(dw_cm, dw_cm_out, 0, ggml_nbytes(dw_cm));

  /* References: the convolution from the inputs, the depthwise step from the convolution's result. */
  double worst = 0.0;
  for (int n = 0; n < N; ++n) {
    for (int c = 0; c < C; ++c) {
      for (int y = 0; y < OH1; ++y) {
        for (int xw = 0; xw < OW1; ++xw) {
          double sum = 0.0;
          for (int kh = 0; kh < K; ++kh) {
            for (int kw = 0; kw < K; ++kw) {
              const int ix = xw * 2 + kw - 1, iy = y * 2 + kh - 1;
              /* Positions in the padding count as zero and are skipped. At xw = 0, kw = 0 the
                 column is -1; at xw = 6, kw = 2 it is 13, one past the last column. */
              if (ix >= 0 && ix < W && iy >= 0 && iy < H) {
                /* Both factors are rounded to F16 as in the tested code. Values such as 0.05 are
                   not exact there, and without the rounding the difference would count as error. */
                sum += half_round(conv_weight(kw, kh, c)) * half_round(input_value(ix, iy, n));
              }
            }
          }
          const double error = fabs(at(conv, conv_out, xw, y, c, n) - sum);
          worst = error > worst ? error : worst;
        }
      }
      for (int y = 0; y < OH2; ++y) {
        for (int xw = 0; xw < OW2; ++xw) {
          double sum = 0.0;
          for (int kh = 0; kh < K; ++kh) {
            for (int kw = 0; kw < K; ++kw) {
              const int ix = xw * 2 + kw - 1, iy = y * 2 + kh - 1;
              if (ix >= 0 && ix < OW1 && iy >= 0 && iy < OH1) {
                /* Uses the convolution as it was read back, so its own error is not counted again.
                   Each output channel draws on the same input channel alone. */
                sum += (double)dw_weight(kw, kh, c) * at(conv, conv_out, ix, iy, c, n);
              }
            }
          }
          double error = fabs(at(dw, dw_out, xw, y, c, n) - sum);
          worst = error > worst ? error : worst;
          /* Both layouts must match the same reference sum. */
          error = fabs(at(dw_cm, dw_cm_out, xw, y, c, n) - sum);
          worst = error > worst ? error : worst;
        }
      }
    }
  }

  /* The scheduler goes first, as it works on the back end, and the back end goes last, after the
     buffer allocated on it. */
  ggml_backend_sched_free(sched);
  ggml_free(graph_ctx);
  ggml_backend_buffer_free(weights);
  ggml_free(weights_ctx);
  ggml_backend_free(cpu);

  /* The limit is an absolute difference, suited to the small values generated above. */
  if (!(worst <= 1e-5)) {
    fprintf(stderr, "ggml_conv_program: largest difference from the reference %g\n", worst);
    return 1;
  }
  printf("ggml_conv_program: ok (largest difference %g)\n", worst);
  return 0;
}
