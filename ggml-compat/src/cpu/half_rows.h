// Whole rows of binary16 and bfloat16 values, with the vector unit where there is one; bit for bit
// the same as the element conversions of half.h.
#pragma once

#include <cstdint>

namespace ggml_core {

void half_to_float_row(const uint16_t* x, float* y, int64_t n);
void float_to_half_row(const float* x, uint16_t* y, int64_t n);
void bf16_to_float_row(const uint16_t* x, float* y, int64_t n);
void float_to_bf16_row(const float* x, uint16_t* y, int64_t n);

}  // namespace ggml_core
