// Block quantisation: reference quantisers, the CPU activation quantisers and dequantisers.
// Blocks are packed byte arrays (they may sit at any address); all fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ggml_core {

inline constexpr int kQK = 32;    // elements of a 32-element block
inline constexpr int kQKK = 256;  // elements of a K-quant super-block

inline constexpr size_t kQ4_0Bytes = 18;
inline constexpr size_t kQ4_1Bytes = 20;
inline constexpr size_t kQ5_0Bytes = 22;
inline constexpr size_t kQ5_1Bytes = 24;
inline constexpr size_t kQ8_0Bytes = 34;
inline constexpr size_t kQ8_1Bytes = 36;
inline constexpr size_t kQ2_KBytes = 84;
inline constexpr size_t kQ3_KBytes = 110;
inline constexpr size_t kQ4_KBytes = 144;
inline constexpr size_t kQ5_KBytes = 176;
inline constexpr size_t kQ6_KBytes = 210;
inline constexpr size_t kQ8_KBytes = 292;

// Reference quantisers: k elements (a multiple of the block size) from x into blocks at y.
void quantize_row_q4_0_ref(const float* x, void* y, int64_t k);
void quantize_row_q4_1_ref(const float* x, void* y, int64_t k);
void quantize_row_q5_0_ref(const float* x, void* y, int64_t k);
void quantize_row_q5_1_ref(const float* x, void* y, int64_t k);
void quantize_row_q8_0_ref(const float* x, void* y, int64_t k);
void quantize_row_q8_1_ref(const float* x, void* y, int64_t k);
void quantize_row_q2_K_ref(const float* x, void* y, int64_t k);
void quantize_row_q3_K_ref(const float* x, void* y, int64_t k);
void quantize_row_q4_K_ref(const float* x, void* y, int64_t k);
void quantize_row_q5_K_ref(const float* x, void* y, int64_t k);
void quantize_row_q6_K_ref(const float* x, void* y, int64_t k);
void quantize_row_q8_K_ref(const float* x, void* y, int64_t k);

// What the CPU uses for Q8_0 / Q8_1 activations on x86: multiplier 127/amax and rounding to
// nearest even (the reference uses 1/d and rounds halves away from zero).
void quantize_row_q8_0_cpu(const float* x, void* y, int64_t k);
void quantize_row_q8_1_cpu(const float* x, void* y, int64_t k);

void dequantize_row_q4_0(const void* x, float* y, int64_t k);
void dequantize_row_q4_1(const void* x, float* y, int64_t k);
void dequantize_row_q5_0(const void* x, float* y, int64_t k);
void dequantize_row_q5_1(const void* x, float* y, int64_t k);
void dequantize_row_q8_0(const void* x, float* y, int64_t k);
void dequantize_row_q8_1(const void* x, float* y, int64_t k);
void dequantize_row_q2_K(const void* x, float* y, int64_t k);
void dequantize_row_q3_K(const void* x, float* y, int64_t k);
void dequantize_row_q4_K(const void* x, float* y, int64_t k);
void dequantize_row_q5_K(const void* x, float* y, int64_t k);
void dequantize_row_q6_K(const void* x, float* y, int64_t k);
void dequantize_row_q8_K(const void* x, float* y, int64_t k);

// One K-quant super-block spread out: value[e] = d*scale[e/16]*q[e] - dmin*min[e/16].
struct KBlockInts {
  int8_t q[kQKK];
  int16_t scale[16];
  int16_t min[16];
  float d;
  float dmin;
};

void unpack_q2_K(const uint8_t* block, KBlockInts& out);
void unpack_q3_K(const uint8_t* block, KBlockInts& out);
void unpack_q4_K(const uint8_t* block, KBlockInts& out);
void unpack_q5_K(const uint8_t* block, KBlockInts& out);
void unpack_q6_K(const uint8_t* block, KBlockInts& out);

}  // namespace ggml_core
