// Portable dot products of every weight type with its activation format: integer sums per
// block, float accumulation over blocks; the plain float types accumulate in double.
#include "ggml-compat/src/cpu/half_rows.h"
#include "ggml-compat/src/cpu/mm_kernels.h"
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/quants.h"

#include <cstring>

namespace ggml_core {

namespace {

// The product is taken in float and only its result is widened, so the additions run in double and
// the total is rounded to float once, at the end. The unnamed parameters are ignored: a call
// computes one dot, writes it to *s, and gives 0 for n = 0.
void vec_dot_f32(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  const auto* a = static_cast<const float*>(x);
  const auto* b = static_cast<const float*>(y);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    sum += static_cast<double>(a[i] * b[i]);
  }
  *s = static_cast<float>(sum);
}

// As vec_dot_f32, with both rows widened element by element. load_unaligned does the reads, so
// neither row has to start on an even address.
void vec_dot_f16(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  const auto* a = static_cast<const uint16_t*>(x);
  const auto* b = static_cast<const uint16_t*>(y);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    sum += static_cast<double>(half_to_float(load_unaligned(a + i)) * half_to_float(load_unaligned(b + i)));
  }
  *s = static_cast<float>(sum);
}

// Differs from vec_dot_f16 only in how an element is widened.
void vec_dot_bf16(int n, float* s, size_t, const void* x, size_t, const void* y, size_t, int) {
  const auto* a = static_cast<const uint16_t*>(x);
  const auto* b = static_cast<const uint16_t*>(y);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    sum += static_cast<double>(bf16_to_float(load_unaligned(a + i)) * bf16_to_float(load_unaligned(b + i)));
  }
  *s = static_cast<float>(sum);
}

// The signed bytes follow one 2-byte half, or two of them (4 bytes) in the format that also
// carries a sum term.
const int8_t* q8_quants(const uint8_t* block, bool with_sum) {
  return reinterpret_cast<const int8_t*>(block + (with_sum ? 4 : 2));
}

// Works on whole blocks: with n not a multiple of kQK, the elements past the last whole block are
// not read. Byte 2 + j of a weight block holds element j in its low nibble and element j + kQK / 2
// in its high one.
void vec_dot_q4_0_q8_0(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  float sumf = 0.0f;
  for (int b = 0; b < n / kQK; ++b, x += kQ4_0Bytes, y += kQ8_0Bytes) {
    const int8_t* q = q8_quants(y, false);
    int sumi = 0;
    for (int j = 0; j < kQK / 2; ++j) {
      // Taking 8 off a nibble gives -8 to 7. For the byte 0x9F the low nibble 15 becomes 7 and the
      // high nibble 9 becomes 1, so it adds 7 * q[j] + q[j + kQK / 2].
      sumi += ((x[2 + j] & 15) - 8) * q[j] + ((x[2 + j] >> 4) - 8) * q[j + kQK / 2];
    }
    // The scales are multiplied together before they meet the integer sum; another grouping could
    // round differently.
    sumf += static_cast<float>(sumi) * (load_half(x) * load_half(y));
  }
  *s = sumf;
}

// Nibbles stay unsigned, 0 to 15, because each weight block has an offset of its own at byte 2.
// That offset is the same for the whole block, so it is multiplied once by the sum term stored in
// the activation block.
void vec_dot_q4_1_q8_1(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  float sumf = 0.0f;
  for (int b = 0; b < n / kQK; ++b, x += kQ4_1Bytes, y += kQ8_1Bytes) {
    const int8_t* q = q8_quants(y, true);
    int sumi = 0;
    for (int j = 0; j < kQK / 2; ++j) {
      sumi += (x[4 + j] & 15) * q[j] + (x[4 + j] >> 4) * q[j + kQK / 2];
    }
    sumf += (load_half(x) * load_half(y)) * static_cast<float>(sumi) + load_half(x + 2) * load_half(y + 2);
  }
  *s = sumf;
}

// Put together byte by byte, lowest first, so neither the host's byte order nor the alignment of p
// matters.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void vec_dot_q5_0_q8_0(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  float sumf = 0.0f;
  for (int b = 0; b < n / kQK; ++b, x += kQ5_0Bytes, y += kQ8_0Bytes) {
    const int8_t* q = q8_quants(y, false);
    // One extra bit per element: bits 0 to 15 belong to the first half of the block, bits 16 to 31
    // to the second.
    const uint32_t qh = load_u32(x + 2);
    int sumi = 0;
    for (int j = 0; j < kQK / 2; ++j) {
      // The extra bit becomes bit 4, then 16 is taken off, for a range of -16 to 15. A nibble of 3
      // gives 19 - 16 = 3 with the bit set and 3 - 16 = -13 with it clear.
      const int v0 = ((x[6 + j] & 15) | static_cast<int>(((qh >> j) & 1) << 4)) - 16;
      const int v1 = ((x[6 + j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1) << 4)) - 16;
      sumi += v0 * q[j] + v1 * q[j + kQK / 2];
    }
    sumf += static_cast<float>(sumi) * (load_half(x) * load_half(y));
  }
  *s = sumf;
}

// Joins the fifth bit of vec_dot_q5_0_q8_0 to the block offset of vec_dot_q4_1_q8_1. Values stay
// unsigned, 0 to 31, and the two halves in front push the bit word to byte 4 and the nibbles to
// byte 8.
void vec_dot_q5_1_q8_1(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  float sumf = 0.0f;
  for (int b = 0; b < n / kQK; ++b, x += kQ5_1Bytes, y += kQ8_1Bytes) {
    const int8_t* q = q8_quants(y, true);
    const uint32_t qh = load_u32(x + 4);
    int sumi = 0;
    for (int j = 0; j < kQK / 2; ++j) {
      const int v0 = (x[8 + j] & 15) | static_cast<int>(((qh >> j) & 1) << 4);
      const int v1 = (x[8 + j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1) << 4);
      sumi += v0 * q[j] + v1 * q[j + kQK / 2];
    }
    sumf += (load_half(x) * load_half(y)) * static_cast<float>(sumi) + load_half(x + 2) * load_half(y + 2);
  }
  *s = sumf;
}

void vec_dot_q8_0_q8_0(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  float sumf = 0.0f;
  for (int b = 0; b < n / kQK; ++b, x += kQ8_0Bytes, y += kQ8_0Bytes) {
    const int8_t* qx = q8_quants(x, false);
    const int8_t* qy = q8_quants(y, false);
    int sumi = 0;
    for (int j = 0; j < kQK; ++j) {
      sumi += qx[j] * qy[j];
    }
    sumf += static_cast<float>(sumi) * (load_half(x) * load_half(y));
  }
  *s = sumf;
}

// K-quants against Q8_K: integer sums weighted by the integer group scales, then scaled by
// d_w*d_a, minus dmin_w*d_a times the mins weighted by the activation group sums.
template <void (*Unpack)(const uint8_t*, KBlockInts&), size_t BlockBytes>
void vec_dot_k_q8_K(int n, float* s, size_t, const void* vx, size_t, const void* vy, size_t, int) {
  const auto* x = static_cast<const uint8_t*>(vx);
  const auto* y = static_cast<const uint8_t*>(vy);
  // Reused from block to block, so Unpack has to set every field read below.
  KBlockInts w;
  float sumf = 0.0f;
  for (int b = 0; b < n / kQKK; ++b, x += BlockBytes, y += kQ8_KBytes) {
    Unpack(x, w);
    float d_a;
    // Copied rather than read through a float pointer, since y need not be aligned for a float.
    std::memcpy(&d_a, y, sizeof d_a);
    const auto* q = reinterpret_cast<const int8_t*>(y + 4);
    int isum = 0;
    int msum = 0;
    for (int g = 0; g < 16; ++g) {
      int group = 0;
      for (int j = 0; j < 16; ++j) {
        group += w.q[16 * g + j] * q[16 * g + j];
      }
      isum += w.scale[g] * group;
      // Group sums follow the 4-byte scale and 256 quants, at byte 260. The cast brings back the
      // sign that the unsigned load drops: 0xFFF6 becomes -10.
      const auto bsum = static_cast<int16_t>(load_u16(y + 260 + 2 * g));
      msum += w.min[g] * bsum;
    }
    sumf += (d_a * w.d) * static_cast<float>(isum) - (d_a * w.dmin) * static_cast<float>(msum);
  }
  *s = sumf;
}

}  // namespace

// vec_dot is indexed by the weight type and quantize by the activation format. Slots not assigned
// here keep what they held before the call.
void install_portable_kernels(MulMatKernels& k) {
  k.vec_dot[GGML_TYPE_F32] = vec_dot_f32;
  k.vec_dot[GGML_TYPE_F16] = vec_dot_f16;
  k.vec_dot[GGML_TYPE_BF16] = vec_dot_bf16;
  k.vec_dot[GGML_TYPE_Q4_0] = vec_dot_q4_0_q8_0;
  k.vec_dot[GGML_TYPE_Q4_1] = vec_dot_q4_1_q8_1;
  k.vec_dot[GGML_TYPE_Q5_0] = vec_dot_q5_0_q8_0;
  k.vec_dot[GGML_TYPE_Q5_1] = vec_dot_q5_1_q8_1;
  k.vec_dot[GGML_TYPE_Q8_0] = vec_dot_q8_0_q8_0;
  // The unpacker and the block size have to belong to the same type, because BlockBytes alone
  // moves x to the next block.
  k.vec_dot[GGML_TYPE_Q2_K] = vec_dot_k_q8_K<unpack_q2_K, kQ2_KBytes>;
  k.vec_dot[GGML_TYPE_Q3_K] = vec_dot_k_q8_K<unpack_q3_K, kQ3_KBytes>;
  k.vec_dot[GGML_TYPE_Q4_K] = vec_dot_k_q8_K<unpack_q4_K, kQ4_KBytes>;
  k.vec_dot[GGML_TYPE_Q5_K] = vec_dot_k_q8_K<unpack_q5_K, kQ5_KBytes>;
  k.vec_dot[GGML_TYPE_Q6_K] = vec_dot_k_q8_K<unpack_q6_K, kQ6_KBytes>;
  k.quantize[GGML_TYPE_Q8_0] = quantize_row_q8_0_cpu;
  k.quantize[GGML_TYPE_Q8_1] = quantize_row_q8_1_cpu;
  k.quantize[GGML_TYPE_Q8_K] = quantize_row_q8_K_ref;
}

}  // namespace ggml_core
