/* softmax(scale * W·x + mask) through the scheduler with 4 CPU threads, from plain C, compared with
 * the same computation done here in double precision. Exit status 0 when they agree. */
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum { K = 40, N = 24, T = 7 };

static const float kScale = 0.125f;

static float weight(int n, int k) {
    return 0.02f * (float)(((n * 31 + k * 17) % 29) - 14);
}

static float input(int t, int k) {
    return 0.1f * (float)(((t * 13 + k * 7) % 19) - 9);
}

/* Each row t sees only columns n <= t + N - T (a causal-style mask), -inf elsewhere. */
static float mask(int t, int n) {
    return n <= t + N - T ? 0.0f : -INFINITY;
}

static int fail(const char * what) {
    fprintf(stderr, "ggml_c_program: %s\n", what);
    return 1;
}

int main(void) {
    /* Back end: the CPU, with 4 threads set through its registry as an application would. */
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

    /* Weights in a no_alloc context, placed in one back-end buffer. */
    struct ggml_init_params weights_params = {4 * ggml_tensor_overhead(), NULL, true};
    struct ggml_context * weights_ctx = ggml_init(weights_params);
    struct ggml_tensor * w = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, K, N);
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
    struct ggml_init_params graph_params = {
        16 * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_size, false), NULL, true};
    struct ggml_context * graph_ctx = ggml_init(graph_params);
    struct ggml_tensor * x = ggml_new_tensor_2d(graph_ctx, GGML_TYPE_F32, K, T);
    struct ggml_tensor * m = ggml_new_tensor_2d(graph_ctx, GGML_TYPE_F32, N, T);
    ggml_set_input(x);
    ggml_set_input(m);
    struct ggml_tensor * logits = ggml_mul_mat(graph_ctx, w, x);
    struct ggml_tensor * probs = ggml_soft_max_ext(graph_ctx, logits, m, kScale, 0.0f);
    ggml_set_output(probs);
    struct ggml_cgraph * graph = ggml_new_graph_custom(graph_ctx, graph_size, false);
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

    ggml_backend_sched_free(sched);
    ggml_free(graph_ctx);
    ggml_backend_buffer_free(weights);
    ggml_free(weights_ctx);
    ggml_backend_free(cpu);

    if (!(worst <= 1e-6)) {
        fprintf(stderr, "ggml_c_program: largest difference from the reference %g\n", worst);
        return 1;
    }
    printf("ggml_c_program: ok (largest difference %g)\n", worst);
    return 0;
}
