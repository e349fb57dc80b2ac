// 32-element block types: Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1.
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/quant_common.h"
#include "ggml-compat/src/graph/quants.h"
#include "ggml.h"

#include <algorithm>
#include <cmath>

namespace ggml_core {

namespace {

// Needs n >= 1, because both bounds start from x[0]. Starting from the data rather than from zero
// keeps the range tight for blocks whose values all share a sign.
void min_max(const float* x, int n, float& lo, float& hi) {
  lo = x[0];
  hi = x[0];
  for (int j = 1; j < n; ++j) {
    lo = std::min(lo, x[j]);
    hi = std::max(hi, x[j]);
  }
}

// Writes the 32 fifth bits of a Q5 block one byte at a time, lowest first, so the result depends
// neither on the host byte order nor on the alignment of p. load_qh must mirror this order.
void store_qh(uint8_t* p, uint32_t qh) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(qh >> (8 * i));
  }
}

uint32_t load_qh(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift; a promoted int could overflow its sign bit
  // at << 24.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void quantize_row_q4_0_ref(const float* x, void* y, int64_t k) {
  // A partial block cannot be stored: the loop below runs k / kQK times and would silently drop
  // the remainder. k == 0 writes nothing.
  GGML_ASSERT(k % kQK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQK; ++b, x += kQK, out += kQ4_0Bytes) {
    const float max = signed_absmax(x, kQK);
    // Dividing by -8 puts the value returned by signed_absmax exactly on code 0, the end of the
    // range with the extra step (-8 to +7). If it is -4, then d is 0.5 and -4 encodes as 0; if it
    // is +4, then d is -0.5 and +4 also encodes as 0.
    const float d = max / -8.0f;
    // An all-zero block has d == 0. With id = 0 every element gets code 8, which decodes to 0, and
    // no division by zero takes place.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_half(out, d);
    for (int j = 0; j < kQK / 2; ++j) {
      // Adding 8.5 shifts the code to unsigned and turns truncation into rounding. The value
      // opposite in sign to max can reach 16, hence the clamp: with d = 0.5, an x of 4 gives 16.5,
      // is cut to 15 and decodes to 3.5.
      const int q0 = std::min(15, static_cast<int>(static_cast<int8_t>(x[j] * id + 8.5f)));
      const int q1 = std::min(15, static_cast<int>(static_cast<int8_t>(x[j + kQK / 2] * id + 8.5f)));
      // Byte j pairs element j (low nibble) with element j + 16 (high nibble), not two neighbours.
      // dequantize_row_q4_0 relies on this split.
      out[2 + j] = static_cast<uint8_t>(q0 | (q1 << 4));
    }
  }
}

void quantize_row_q4_1_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQK; ++b, x += kQK, out += kQ4_1Bytes) {
    float lo, hi;
    min_max(x, kQK, lo, hi);
    // Sixteen codes span fifteen steps, so lo maps to 0 and hi to 15. With lo = -3 and hi = 4.5, d
    // is 0.5; x = 1.2 gives 4.2 * 2 + 0.5 = 8.9, code 8, which decodes to 8 * 0.5 - 3 = 1.
    const float d = (hi - lo) / 15.0f;
    // A constant block has d == 0; all codes become 0 and decode to the stored minimum alone.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_half(out, d);
    // The codes are computed from the full-precision lo and d, while the decoder sees only their
    // half-precision copies.
    store_half(out + 2, lo);
    for (int j = 0; j < kQK / 2; ++j) {
      const int q0 = std::min(15, static_cast<int>(static_cast<int8_t>((x[j] - lo) * id + 0.5f)));
      const int q1 = std::min(15, static_cast<int>(static_cast<int8_t>((x[j + kQK / 2] - lo) * id + 0.5f)));
      out[4 + j] = static_cast<uint8_t>(q0 | (q1 << 4));
    }
  }
}

void quantize_row_q5_0_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQK; ++b, x += kQK, out += kQ5_0Bytes) {
    const float max = signed_absmax(x, kQK);
    // Same scheme as Q4_0 with 32 levels: the signed extreme lands on code 0 and zero on code 16.
    const float d = max / -16.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_half(out, d);
    uint32_t qh = 0;
    for (int j = 0; j < kQK / 2; ++j) {
      const int q0 = std::min(31, static_cast<int>(static_cast<int8_t>(x[j] * id + 16.5f)));
      const int q1 = std::min(31, static_cast<int>(static_cast<int8_t>(x[j + kQK / 2] * id + 16.5f)));
      // A five-bit code is split: four bits go into the nibble and the fifth into qh, at bit j for
      // the first half and bit j + 16 for the second. With d = 0.5, x = 3 gives 22.5, code 22,
      // stored as nibble 6 plus a set high bit.
      out[6 + j] = static_cast<uint8_t>((q0 & 15) | ((q1 & 15) << 4));
      qh |= static_cast<uint32_t>((q0 >> 4) & 1) << j;
      qh |= static_cast<uint32_t>((q1 >> 4) & 1) << (j + kQK / 2);
    }
    // Written after the loop, once all 32 bits are gathered; bytes 2 to 5 lie between the scale
    // and the nibbles.
    store_qh(out + 2, qh);
  }
}

void quantize_row_q5_1_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQK; ++b, x += kQK, out += kQ5_1Bytes) {
    float lo, hi;
    min_max(x, kQK, lo, hi);
    // 31 steps for 32 codes. The block holds scale, minimum, four bytes of high bits from offset
    // 4, then sixteen nibble bytes from offset 8.
    const float d = (hi - lo) / 31.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    store_half(out, d);
    store_half(out + 2, lo);
    uint32_t qh = 0;
    for (int j = 0; j < kQK / 2; ++j) {
      const int q0 = std::min(31, static_cast<int>(static_cast<int8_t>((x[j] - lo) * id + 0.5f)));
      const int q1 = std::min(31, static_cast<int>(static_cast<int8_t>((x[j + kQK / 2] - lo) * id + 0.5f)));
      out[8 + j] = static_cast<uint8_t>((q0 & 15) | ((q1 & 15) << 4));
      qh |= static_cast<uint32_t>((q0 >> 4) & 1) << j;
      qh |= static_cast<uint32_t>((q1 >> 4) & 1) << (j + kQK / 2);
    }
    store_qh(out + 4, qh);
  }
}

namespace {

// Returns 0 for an all-zero block, which quantize_q8 relies on to pick a zero multiplier.
float absmax(const float* x, int n) {
  float amax = 0.0f;
  for (int j = 0; j < n; ++j) {
    amax = std::max(amax, std::fabs(x[j]));
  }
  return amax;
}

// Q8_0 and Q8_1 share the quants; with_sum adds the Q8_1 sum field.
void quantize_q8(const float* x, uint8_t* out, int64_t k, bool with_sum, bool cpu_rounding) {
  GGML_ASSERT(k % kQK == 0);
  const size_t block_bytes = with_sum ? kQ8_1Bytes : kQ8_0Bytes;
  const int qs_offset = with_sum ? 4 : 2;
  for (int64_t b = 0; b < k / kQK; ++b, x += kQK, out += block_bytes) {
    const float amax = absmax(x, kQK);
    // Scaling by 127 rather than 128 keeps the codes symmetric, -127 to 127, so the largest
    // magnitude fits in int8_t with either sign.
    const float d = amax / 127.0f;
    int sum = 0;
    if (cpu_rounding) {
      const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
      for (int j = 0; j < kQK; ++j) {
        // nearbyint follows the current floating-point rounding mode, which is to nearest even by
        // default. With amax = 127, an x of 2.5 becomes 2 here but 3 in the reference branch, so
        // the two paths can produce different bytes for the same input.
        const int q = static_cast<int>(std::nearbyint(x[j] * id));
        out[qs_offset + j] = static_cast<uint8_t>(static_cast<int8_t>(q));
        sum += q;
      }
    } else {
      const float id = d != 0.0f ? 1.0f / d : 0.0f;
      for (int j = 0; j < kQK; ++j) {
        const int q = static_cast<int>(std::round(x[j] * id));
        out[qs_offset + j] = static_cast<uint8_t>(static_cast<int8_t>(q));
        sum += q;
      }
    }
    store_half(out, d);
    if (with_sum) {
      // The sum of the decoded block, up to half-precision rounding. The integer sum stays within
      // 32 * 127 = 4064, so it cannot overflow int.
      store_half(out + 2, d * static_cast<float>(sum));
    }
  }
}

}  // namespace

void quantize_row_q8_0_ref(const float* x, void* y, int64_t k) {
  quantize_q8(x, static_cast<uint8_t*>(y), k, false, false);
}

void quantize_row_q8_1_ref(const float* x, void* y, int64_t k) {
  quantize_q8(x, static_cast<uint8_t*>(y), k, true, false);
}

void quantize_row_q8_0_cpu(const float* x, void* y, int64_t k) {
  quantize_q8(x, static_cast<uint8_t*>(y), k, false, true);
}

void quantize_row_q8_1_cpu(const float* x, void* y, int64_t k) {
  quantize_q8(x, static_cast<uint8_t*>(y), k, true, true);
}

void dequantize_row_q4_0(const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  for (int64_t b = 0; b < k / kQK; ++b, in += kQ4_0Bytes, y += kQK) {
    const float d = load_half(in);
    for (int j = 0; j < kQK / 2; ++j) {
      // The masked byte is promoted to int before 8 is taken off, so codes below 8 come out
      // negative as intended.
      y[j] = static_cast<float>((in[2 + j] & 15) - 8) * d;
      y[j + kQK / 2] = static_cast<float>((in[2 + j] >> 4) - 8) * d;
    }
  }
}

void dequantize_row_q4_1(const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  for (int64_t b = 0; b < k / kQK; ++b, in += kQ4_1Bytes, y += kQK) {
    const float d = load_half(in);
    const float m = load_half(in + 2);
    for (int j = 0; j < kQK / 2; ++j) {
      y[j] = static_cast<float>(in[4 + j] & 15) * d + m;
      y[j + kQK / 2] = static_cast<float>(in[4 + j] >> 4) * d + m;
    }
  }
}

void dequantize_row_q5_0(const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  for (int64_t b = 0; b < k / kQK; ++b, in += kQ5_0Bytes, y += kQK) {
    const float d = load_half(in);
    const uint32_t qh = load_qh(in + 2);
    for (int j = 0; j < kQK / 2; ++j) {
      // Puts the fifth bit from qh back above the nibble, undoing the split made by
      // quantize_row_q5_0_ref.
      const int q0 = (in[6 + j] & 15) | static_cast<int>(((qh >> j) & 1) << 4);
      const int q1 = (in[6 + j] >> 4) | static_cast<int>(((qh >> (j + kQK / 2)) & 1) << 4);
      y[j] = static_cast<float>(q0 - 16) * d;
      y[j + kQK / 2] = static_cast<float>(q1 - 16) * d;
    }
  }
}

void dequantize_row_q5_1(const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  for (int64_t b = 0; b < k / kQK; ++b, in += kQ5_1Bytes, y += kQK) {
    const float d = load_half(in);
    const float m = load_half(in + 2);
    const uint32_t qh = load_qh(in + 4);
    for (int j = 0; j < kQK / 2; ++j) {
      const int q0 = (in[8 + j] & 15) | static_cast<int>(((qh >> j) & 1) << 4);
      const int q1 = (in[8 + j] >> 4) | static_cast<int>(((qh >> (j + kQK / 2)) & 1) << 4);
      y[j] = static_cast<float>(q0) * d + m;
      y[j + kQK / 2] = static_cast<float>(q1) * d + m;
    }
  }
}

void dequantize_row_q8_0(const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  for (int64_t b = 0; b < k / kQK; ++b, in += kQ8_0Bytes, y += kQK) {
    const float d = load_half(in);
    for (int j = 0; j < kQK; ++j) {
      // The cast to int8_t restores the sign; read as uint8_t, a stored -1 would decode as 255 *
      // d.
      y[j] = static_cast<float>(static_cast<int8_t>(in[2 + j])) * d;
    }
  }
}

void dequantize_row_q8_1(const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  for (int64_t b = 0; b < k / kQK; ++b, in += kQ8_1Bytes, y += kQK) {
    const float d = load_half(in);
    for (int j = 0; j < kQK; ++j) {
      // Codes start at offset 4 because bytes 2 and 3 hold the block sum, which decoding does not
      // need.
      y[j] = static_cast<float>(static_cast<int8_t>(in[4 + j])) * d;
    }
  }
}

}  // namespace ggml_core
