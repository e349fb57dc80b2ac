// 256-element super-block types: Q2_K, Q3_K, Q4_K, Q5_K, Q6_K and the Q8_K activation format.
//
// Our encoders are direct (no iterative search): each 16- or 32-element group gets the scale that
// maps its extreme onto the end of the quant range, the super-block scale maps the largest group
// scale onto the end of the scale range, and quants are rounded against the stored scales. A block
// whose values lie exactly on its grid therefore encodes back to the same bytes.
#include "ggml-compat/src/graph/half.h"
#include "ggml-compat/src/graph/quant_common.h"
#include "ggml-compat/src/graph/quants.h"
#include "ggml.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ggml_core {

namespace {

// Encodes floats into blocks of 256 elements and decodes them again. For Q2_K to Q6_K an encoder
// first fits group scales, with fit_affine where groups also have a min and fit_signed where they
// do not, then rounds each element and packs the bits. The unpack functions undo the packing into
// KBlockInts, in 16 groups of 16, and dequantize_k turns those integers into floats. Each packer
// and its unpacker share a byte layout and must change together. Q8_K has one float scale per
// block and its own decoding loop.
int nearest_int(float v) { return static_cast<int>(std::nearbyint(v)); }

int clamp_int(int v, int lo, int hi) { return std::min(hi, std::max(lo, v)); }

// Scales and mins for the unsigned types (value = d*sc*q - dmin*m), groups of group_size elements.
struct AffineGroups {
  // Each within 0 to scale_max. With 8 groups of 32, only the first 8 entries are filled and the
  // rest stay zero.
  int sc[16];
  int m[16];
  float d;     // stored (half-rounded) super-block scale
  float dmin;  // stored (half-rounded) super-block min
  uint16_t d_bits;
  uint16_t dmin_bits;
};

// Fits each group's range first, then the two super-block scales. For q_max 3 and scale_max 15, a
// group from -1 to 2 has scale (2 + 1) / 3 = 1 and min 1. If it is the widest group, d and dmin
// are both about 1/15 and it stores sc = m = 15, so 2 becomes quant 3 and decodes to 1 * 3 - 1 =
// 2.
AffineGroups fit_affine(const float* x, int n_groups, int group_size, int q_max, int scale_max) {
  float scale[16];
  float mins[16];
  float max_scale = 0.0f;
  float max_min = 0.0f;
  for (int g = 0; g < n_groups; ++g) {
    const float* xg = x + g * group_size;
    float lo = xg[0];
    float hi = xg[0];
    for (int j = 1; j < group_size; ++j) {
      lo = std::min(lo, xg[j]);
      hi = std::max(hi, xg[j]);
    }
    // A group spanning 2 to 5 is therefore fitted as 0 to 5, with min 0.
    lo = std::min(lo, 0.0f);  // the min term can only lower values
    scale[g] = (hi - lo) / static_cast<float>(q_max);
    mins[g] = -lo;
    max_scale = std::max(max_scale, scale[g]);
    max_min = std::max(max_min, mins[g]);
  }
  AffineGroups out{};
  out.d_bits = float_to_half(max_scale / static_cast<float>(scale_max));
  out.dmin_bits = float_to_half(max_min / static_cast<float>(scale_max));
  // Reads the rounded halves back, so that the group integers and quants are fitted to the values
  // a decoder will load.
  out.d = half_to_float(out.d_bits);
  out.dmin = half_to_float(out.dmin_bits);
  for (int g = 0; g < n_groups; ++g) {
    // d is zero when all scales are zero or too small for a half; the check keeps that from
    // becoming a division by zero.
    out.sc[g] = out.d > 0.0f ? clamp_int(nearest_int(scale[g] / out.d), 0, scale_max) : 0;
    out.m[g] = out.dmin > 0.0f ? clamp_int(nearest_int(mins[g] / out.dmin), 0, scale_max) : 0;
  }
  return out;
}

int affine_quant(float x, const AffineGroups& fit, int g, int q_max) {
  const float dl = fit.d * static_cast<float>(fit.sc[g]);
  // A zero step leaves only the min: a group of all -1 has scale 0 and min 1, and quant 0 decodes
  // to -1.
  if (dl <= 0.0f) {
    return 0;
  }
  const float ml = fit.dmin * static_cast<float>(fit.m[g]);
  // Adding the min moves the group's lowest value to about 0; the clamp absorbs what rounding of
  // the scales pushes past either end.
  return clamp_int(nearest_int((x + ml) / dl), 0, q_max);
}

// Scales for the signed types (value = d*sc*q), 16 groups of 16; the group's largest-magnitude
// element maps onto q_lo (the negative end), the largest group scale onto scale_lo.
struct SignedGroups {
  // Within scale_lo to scale_hi, and negative for some groups, as d can be too; only the product d
  // * sc matters.
  int sc[16];
  float d;
  uint16_t d_bits;
};

// With q_lo -4 and scale_lo -32, a group whose extreme is 8 has scale -2 and one whose extreme is
// -4 has scale 1. The widest is -2, so iscale is 16, the stored scales are -32 and 16, and d is
// 1/16. The first group's step is then -2, and 8 encodes as -4.
SignedGroups fit_signed(const float* x, int q_lo, int scale_lo, int scale_hi) {
  float scale[16];
  float widest = 0.0f;
  float widest_abs = 0.0f;
  for (int g = 0; g < 16; ++g) {
    scale[g] = signed_absmax(x + 16 * g, 16) / static_cast<float>(q_lo);
    // Compared by magnitude but kept with its sign, so that the widest group lands on scale_lo,
    // the end that reaches one step further.
    if (std::fabs(scale[g]) > widest_abs) {
      widest_abs = std::fabs(scale[g]);
      widest = scale[g];
    }
  }
  SignedGroups out{};
  // An all-zero block keeps zero scales; going on would divide by zero.
  if (widest_abs == 0.0f) {
    return out;
  }
  const float iscale = static_cast<float>(scale_lo) / widest;
  for (int g = 0; g < 16; ++g) {
    // The clamp matters for a group as wide as the widest but of opposite sign: in the example
    // above, scale 2 gives 32 and is stored as 31.
    out.sc[g] = clamp_int(nearest_int(iscale * scale[g]), scale_lo, scale_hi);
  }
  out.d_bits = float_to_half(1.0f / iscale);
  out.d = half_to_float(out.d_bits);
  return out;
}

int signed_quant(float x, const SignedGroups& fit, int g, int q_lo, int q_hi) {
  const float dl = fit.d * static_cast<float>(fit.sc[g]);
  // The step may be negative, so only exact zero is special here, unlike in affine_quant.
  if (dl == 0.0f) {
    return 0;
  }
  return clamp_int(nearest_int(x / dl), q_lo, q_hi);
}

}  // namespace

void quantize_row_q2_K_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQKK; ++b, x += kQKK, out += kQ2_KBytes) {
    const AffineGroups fit = fit_affine(x, 16, 16, 3, 15);
    // The quants are merged in with |=, so the block must start out zero.
    std::memset(out, 0, kQ2_KBytes);
    for (int g = 0; g < 16; ++g) {
      // Scale in the low nibble, min in the high one; both are at most 15.
      out[g] = static_cast<uint8_t>(fit.sc[g] | (fit.m[g] << 4));
    }
    for (int e = 0; e < kQKK; ++e) {
      const int q = affine_quant(x[e], fit, e / 16, 3);
      // Four elements 32 apart share a byte: element 200 has h = 1, s = 2, l = 8, so it goes to
      // bits 4-5 of byte 16 + 32 + 8 = 56.
      const int h = e / 128, s = (e % 128) / 32, l = e % 32;
      out[16 + 32 * h + l] |= static_cast<uint8_t>(q << (2 * s));
    }
    store_u16(out + 80, fit.d_bits);
    store_u16(out + 82, fit.dmin_bits);
  }
}

void quantize_row_q3_K_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQKK; ++b, x += kQKK, out += kQ3_KBytes) {
    const SignedGroups fit = fit_signed(x, -4, -32, 31);
    std::memset(out, 0, kQ3_KBytes);
    uint8_t* hmask = out;
    uint8_t* qs = out + 32;
    uint8_t* scales = out + 96;
    for (int j = 0; j < 16; ++j) {
      // The bias turns -32..31 into an unsigned 0..63, split into 4 and 2 bits: scale -5 becomes
      // 27, stored as 11 and 1.
      const int v = fit.sc[j] + 32;
      const int low4 = v & 15;
      const int high2 = v >> 4;
      if (j < 8) {
        scales[j] |= static_cast<uint8_t>(low4);
      } else {
        scales[j - 8] |= static_cast<uint8_t>(low4 << 4);
      }
      // Four scales share each of these bytes; scale 6 uses bits 2-3 of scales[10].
      scales[8 + j % 4] |= static_cast<uint8_t>(high2 << (2 * (j / 4)));
    }
    for (int e = 0; e < kQKK; ++e) {
      // Biased by 4 to the range 0..7. The low two bits go to qs and the third to hmask, so quant
      // 1 becomes 5: low bits 1, mask bit set.
      const int u = signed_quant(x[e], fit, e / 16, -4, 3) + 4;
      const int h = e / 128, s = (e % 128) / 32, l = e % 32;
      qs[32 * h + l] |= static_cast<uint8_t>((u & 3) << (2 * s));
      if (u >= 4) {
        // The bit number equals e / 32: element 200 uses bit 6 of hmask[8].
        hmask[l] |= static_cast<uint8_t>(1 << (4 * h + s));
      }
    }
    store_u16(out + 108, fit.d_bits);
  }
}

namespace {

// Packs 8 six-bit scales and mins into the 12 bytes shared by Q4_K and Q5_K.
void pack_scales_k4(const int* sc, const int* m, uint8_t* scales) {
  std::memset(scales, 0, 12);
  for (int j = 0; j < 4; ++j) {
    // These assignments must come before the second loop, which merges bits into the same bytes.
    // Values may not exceed 63, as bits 6-7 belong to groups 4 to 7.
    scales[j] = static_cast<uint8_t>(sc[j]);
    scales[j + 4] = static_cast<uint8_t>(m[j]);
  }
  for (int j = 4; j < 8; ++j) {
    // For group 5, scale 45 splits into 13, the low nibble of byte 9, and 2, bits 6-7 of byte 1.
    scales[j + 4] = static_cast<uint8_t>((sc[j] & 15) | ((m[j] & 15) << 4));
    scales[j - 4] |= static_cast<uint8_t>((sc[j] >> 4) << 6);
    scales[j] |= static_cast<uint8_t>((m[j] >> 4) << 6);
  }
}

void unpack_scales_k4(const uint8_t* scales, int j, int& sc, int& m) {
  if (j < 4) {
    sc = scales[j] & 63;
    m = scales[j + 4] & 63;
  } else {
    // Puts groups 4 to 7 back together from the low nibble in bytes 8 to 11 and the two bits above
    // an earlier group's value.
    sc = (scales[j + 4] & 15) | ((scales[j - 4] >> 6) << 4);
    m = (scales[j + 4] >> 4) | ((scales[j] >> 6) << 4);
  }
}

}  // namespace

void quantize_row_q4_K_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQKK; ++b, x += kQKK, out += kQ4_KBytes) {
    // Eight groups of 32, with 4-bit quants and 6-bit scales and mins.
    const AffineGroups fit = fit_affine(x, 8, 32, 15, 63);
    std::memset(out, 0, kQ4_KBytes);
    store_u16(out, fit.d_bits);
    store_u16(out + 2, fit.dmin_bits);
    pack_scales_k4(fit.sc, fit.m, out + 4);
    uint8_t* qs = out + 16;
    for (int e = 0; e < kQKK; ++e) {
      const int q = affine_quant(x[e], fit, e / 32, 15);
      const int c = e / 64, l = e % 32;
      // Two elements 32 apart share a byte: element 100 goes to the high nibble of qs[36].
      qs[32 * c + l] |= static_cast<uint8_t>((e % 64) < 32 ? q : q << 4);
    }
  }
}

void quantize_row_q5_K_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQKK; ++b, x += kQKK, out += kQ5_KBytes) {
    const AffineGroups fit = fit_affine(x, 8, 32, 31, 63);
    std::memset(out, 0, kQ5_KBytes);
    store_u16(out, fit.d_bits);
    store_u16(out + 2, fit.dmin_bits);
    pack_scales_k4(fit.sc, fit.m, out + 4);
    uint8_t* qh = out + 16;
    uint8_t* qs = out + 48;
    for (int e = 0; e < kQKK; ++e) {
      const int q = affine_quant(x[e], fit, e / 32, 31);
      const int c = e / 64, l = e % 32;
      const bool second = (e % 64) >= 32;
      qs[32 * c + l] |= static_cast<uint8_t>(second ? (q & 15) << 4 : (q & 15));
      // The fifth bit is kept apart, in bit e / 32 of qh[l]: bit 3 of qh[4] for element 100.
      if (q >= 16) {
        qh[l] |= static_cast<uint8_t>(1 << (2 * c + (second ? 1 : 0)));
      }
    }
  }
}

void quantize_row_q6_K_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQKK; ++b, x += kQKK, out += kQ6_KBytes) {
    const SignedGroups fit = fit_signed(x, -32, -128, 127);
    uint8_t u[kQKK];
    for (int e = 0; e < kQKK; ++e) {
      // Biased by 32 to 0..63, so that the shifts below work on unsigned values.
      u[e] = static_cast<uint8_t>(signed_quant(x[e], fit, e / 16, -32, 31) + 32);
    }
    std::memset(out, 0, kQ6_KBytes);
    for (int h = 0; h < 2; ++h) {
      uint8_t* ql = out + 64 * h;
      uint8_t* qh = out + 128 + 32 * h;
      const uint8_t* uq = u + 128 * h;
      for (int l = 0; l < 32; ++l) {
        // Four elements 32 apart are packed together: low nibbles in pairs in ql, top two bits of
        // all four in one qh byte. Element 100 uses the high nibble of ql[36] and bits 6-7 of
        // qh[4].
        const int q1 = uq[l], q2 = uq[l + 32], q3 = uq[l + 64], q4 = uq[l + 96];
        ql[l] = static_cast<uint8_t>((q1 & 15) | ((q3 & 15) << 4));
        ql[l + 32] = static_cast<uint8_t>((q2 & 15) | ((q4 & 15) << 4));
        qh[l] = static_cast<uint8_t>((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
      }
    }
    for (int g = 0; g < 16; ++g) {
      out[192 + g] = static_cast<uint8_t>(static_cast<int8_t>(fit.sc[g]));
    }
    store_u16(out + 208, fit.d_bits);
  }
}

void quantize_row_q8_K_ref(const float* x, void* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  auto* out = static_cast<uint8_t*>(y);
  for (int64_t b = 0; b < k / kQKK; ++b, x += kQKK, out += kQ8_KBytes) {
    std::memset(out, 0, kQ8_KBytes);
    const float max = signed_absmax(x, kQKK);
    if (max == 0.0f) {
      continue;  // d = 0 and all quants 0
    }
    // The extreme value maps onto -127 whatever its sign: a maximum of 2 gives iscale -63.5, so d
    // is negative and 2 encodes as -127.
    const float iscale = -127.0f / max;
    int16_t bsums[16] = {};
    for (int e = 0; e < kQKK; ++e) {
      const int q = std::min(127, nearest_int(iscale * x[e]));
      out[4 + e] = static_cast<uint8_t>(static_cast<int8_t>(q));
      // Sums the quants of each group of 16; at most 16 * 127 = 2032 in magnitude, which fits 16
      // bits.
      bsums[e / 16] = static_cast<int16_t>(bsums[e / 16] + q);
    }
    const float d = 1.0f / iscale;
    // The scale is kept as a full float here, not a half as in the other types.
    std::memcpy(out, &d, sizeof d);
    for (int g = 0; g < 16; ++g) {
      // The sums follow the 4-byte scale and the 256 quants, hence offset 260.
      store_u16(out + 260 + 2 * g, static_cast<uint16_t>(bsums[g]));
    }
  }
}

void unpack_q2_K(const uint8_t* block, KBlockInts& out) {
  for (int g = 0; g < 16; ++g) {
    out.scale[g] = static_cast<int16_t>(block[g] & 15);
    out.min[g] = static_cast<int16_t>(block[g] >> 4);
  }
  const uint8_t* qs = block + 16;
  for (int e = 0; e < kQKK; ++e) {
    const int h = e / 128, s = (e % 128) / 32, l = e % 32;
    out.q[e] = static_cast<int8_t>((qs[32 * h + l] >> (2 * s)) & 3);
  }
  out.d = load_half(block + 80);
  out.dmin = load_half(block + 82);
}

void unpack_q3_K(const uint8_t* block, KBlockInts& out) {
  const uint8_t* hmask = block;
  const uint8_t* qs = block + 32;
  const uint8_t* scales = block + 96;
  for (int j = 0; j < 16; ++j) {
    const int low4 = j < 8 ? scales[j] & 15 : scales[j - 8] >> 4;
    const int high2 = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    // Joins the six bits and removes the encoder's bias of 32.
    out.scale[j] = static_cast<int16_t>((low4 | (high2 << 4)) - 32);
    out.min[j] = 0;
  }
  for (int e = 0; e < kQKK; ++e) {
    const int h = e / 128, s = (e % 128) / 32, l = e % 32;
    const int low2 = (qs[32 * h + l] >> (2 * s)) & 3;
    const bool high = (hmask[l] >> (4 * h + s)) & 1;
    // Same as subtracting 4 from the 3-bit value: low bits 1 give 1 with the mask bit set and -3
    // without it.
    out.q[e] = static_cast<int8_t>(low2 - (high ? 0 : 4));
  }
  out.d = load_half(block + 108);
  out.dmin = 0.0f;
}

void unpack_q4_K(const uint8_t* block, KBlockInts& out) {
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    unpack_scales_k4(block + 4, j, sc, m);
    // A group of 32 is written out as two groups of 16, so readers of KBlockInts see the same
    // shape for every type.
    out.scale[2 * j] = out.scale[2 * j + 1] = static_cast<int16_t>(sc);
    out.min[2 * j] = out.min[2 * j + 1] = static_cast<int16_t>(m);
  }
  const uint8_t* qs = block + 16;
  for (int e = 0; e < kQKK; ++e) {
    const int c = e / 64, l = e % 32;
    const uint8_t byte = qs[32 * c + l];
    out.q[e] = static_cast<int8_t>((e % 64) < 32 ? byte & 15 : byte >> 4);
  }
  out.d = load_half(block);
  out.dmin = load_half(block + 2);
}

void unpack_q5_K(const uint8_t* block, KBlockInts& out) {
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    unpack_scales_k4(block + 4, j, sc, m);
    out.scale[2 * j] = out.scale[2 * j + 1] = static_cast<int16_t>(sc);
    out.min[2 * j] = out.min[2 * j + 1] = static_cast<int16_t>(m);
  }
  const uint8_t* qh = block + 16;
  const uint8_t* qs = block + 48;
  for (int e = 0; e < kQKK; ++e) {
    const int c = e / 64, l = e % 32;
    const bool second = (e % 64) >= 32;
    const uint8_t byte = qs[32 * c + l];
    const int low = second ? byte >> 4 : byte & 15;
    const int high = (qh[l] >> (2 * c + (second ? 1 : 0))) & 1;
    // The separate bit is worth 16: low part 5 with the bit set gives 21.
    out.q[e] = static_cast<int8_t>(low + 16 * high);
  }
  out.d = load_half(block);
  out.dmin = load_half(block + 2);
}

void unpack_q6_K(const uint8_t* block, KBlockInts& out) {
  for (int h = 0; h < 2; ++h) {
    const uint8_t* ql = block + 64 * h;
    const uint8_t* qh = block + 128 + 32 * h;
    int8_t* q = out.q + 128 * h;
    for (int l = 0; l < 32; ++l) {
      // The four lines mirror the encoder's q1 to q4, each taking its own bit pair from qh[l]
      // before the bias comes off.
      q[l] = static_cast<int8_t>(((ql[l] & 15) | (((qh[l] >> 0) & 3) << 4)) - 32);
      q[l + 32] = static_cast<int8_t>(((ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4)) - 32);
      q[l + 64] = static_cast<int8_t>(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
      q[l + 96] = static_cast<int8_t>(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
    }
  }
  for (int g = 0; g < 16; ++g) {
    // Going through int8_t restores the sign of the stored byte.
    out.scale[g] = static_cast<int8_t>(block[192 + g]);
    out.min[g] = 0;
  }
  out.d = load_half(block + 208);
  out.dmin = 0.0f;
}

namespace {

using UnpackFn = void (*)(const uint8_t*, KBlockInts&);

// unpack and block_bytes must belong to the same type, as block_bytes alone sets the stride
// through the input.
void dequantize_k(UnpackFn unpack, size_t block_bytes, const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  KBlockInts ints;
  for (int64_t b = 0; b < k / kQKK; ++b, in += block_bytes, y += kQKK) {
    unpack(in, ints);
    for (int g = 0; g < 16; ++g) {
      const float dl = ints.d * static_cast<float>(ints.scale[g]);
      const float ml = ints.dmin * static_cast<float>(ints.min[g]);
      for (int j = 0; j < 16; ++j) {
        // With d 0.5, scale 4, quant 3, dmin 0.25 and min 8 this gives 2 * 3 - 2 = 4. For Q3_K and
        // Q6_K ml is zero, because their unpackers clear the mins.
        y[16 * g + j] = dl * static_cast<float>(ints.q[16 * g + j]) - ml;
      }
    }
  }
}

}  // namespace

void dequantize_row_q2_K(const void* x, float* y, int64_t k) { dequantize_k(unpack_q2_K, kQ2_KBytes, x, y, k); }

void dequantize_row_q3_K(const void* x, float* y, int64_t k) { dequantize_k(unpack_q3_K, kQ3_KBytes, x, y, k); }

void dequantize_row_q4_K(const void* x, float* y, int64_t k) { dequantize_k(unpack_q4_K, kQ4_KBytes, x, y, k); }

void dequantize_row_q5_K(const void* x, float* y, int64_t k) { dequantize_k(unpack_q5_K, kQ5_KBytes, x, y, k); }

void dequantize_row_q6_K(const void* x, float* y, int64_t k) { dequantize_k(unpack_q6_K, kQ6_KBytes, x, y, k); }

void dequantize_row_q8_K(const void* x, float* y, int64_t k) {
  GGML_ASSERT(k % kQKK == 0);
  const auto* in = static_cast<const uint8_t*>(x);
  for (int64_t b = 0; b < k / kQKK; ++b, in += kQ8_KBytes, y += kQKK) {
    float d;
    // Copied bytewise because a block may start at an address not aligned for float.
    std::memcpy(&d, in, sizeof d);
    for (int e = 0; e < kQKK; ++e) {
      // The group sums stored after the quants are not needed to decode.
      y[e] = d * static_cast<float>(static_cast<int8_t>(in[4 + e]));
    }
  }
}

}  // namespace ggml_core
