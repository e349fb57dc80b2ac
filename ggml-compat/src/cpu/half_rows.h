// Whole rows of binary16 and bfloat16 values, with the vector unit where there is one; bit for bit
// the same as the element conversions of half.h.
#pragma once

#include <cstdint>
#include <cstring>

namespace ggml_core {

// One element read from any address. Half-width weights mapped from a file keep the file's
// offsets, odd ones included, so every scalar read of F16 / BF16 tensor data goes through here
// (vector reads use the unaligned load forms).
template <typename T>
inline T load_unaligned(const T* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The same for a write.
template <typename T>
inline void store_unaligned(T* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

void half_to_float_row(const uint16_t* x, float* y, int64_t n);
void float_to_half_row(const float* x, uint16_t* y, int64_t n);
void bf16_to_float_row(const uint16_t* x, float* y, int64_t n);
void float_to_bf16_row(const float* x, uint16_t* y, int64_t n);

}  // namespace ggml_core
