// Public half-precision and bfloat16 conversions.
#include "core/half.h"
#include "ggml.h"

using namespace ggml_core;

extern "C" {

// Exposes the scalar converters of the core as C functions, for single values and for rows. The
// row functions apply the same conversion element by element, so a row matches n single calls, and
// they write nothing when n is zero or negative.
float ggml_fp16_to_fp32(ggml_fp16_t x) {
    return half_to_float(x);
}

ggml_fp16_t ggml_fp32_to_fp16(float x) {
    return float_to_half(x);
}

void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = half_to_float(x[i]);
    }
}

void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = float_to_half(x[i]);
    }
}

ggml_bf16_t ggml_fp32_to_bf16(float x) {
    return ggml_bf16_t{float_to_bf16(x)};
}

float ggml_bf16_to_fp32(ggml_bf16_t x) {
    return bf16_to_float(x.bits);
}

void ggml_bf16_to_fp32_row(const ggml_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = bf16_to_float(x[i].bits);
    }
}

void ggml_fp32_to_bf16_row_ref(const float * x, ggml_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        y[i].bits = float_to_bf16(x[i]);
    }
}

// Forwards to the reference function, so both give identical bits.
void ggml_fp32_to_bf16_row(const float * x, ggml_bf16_t * y, int64_t n) {
    ggml_fp32_to_bf16_row_ref(x, y, n);
}

} // extern "C"
