// Shared by the matrix products: d[i, j] = sum over k of a[k, i] * b[k, j] for every batch, with
// a (the weights) repeated over b's batch dimensions. K is u0. Half weights meet activations
// rounded to half, as the CPU does (B_F16: the activations are half already); everything
// accumulates in F32.
#include "source_a.glsl"

#if defined(B_F16)
layout(std430, binding = 1) readonly buffer SourceB { float16_t b[]; };
#else
layout(std430, binding = 1) readonly buffer SourceB { float b[]; };
#endif
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };

float load_b(uint i) {
#if defined(B_F16)
  return float(b[i]);
#elif defined(A_F16)
  return float(float16_t(b[i]));
#else
  return b[i];
#endif
}

// Word index of row i of a in batch (i2, i3) of the destination.
uint a_row(uint i, uint i2, uint i3) {
  return p.a_off + i * p.a_nb.y + (i2 / (p.ne.z / p.a_ne.z)) * p.a_nb.z + (i3 / (p.ne.w / p.a_ne.w)) * p.a_nb.w;
}

float load_weight(uint row, uint k) {
#if defined(A_F32) || defined(A_F16)
  return load_a(row + k * p.a_nb.x);
#else
  return load_a_row(row, k);
#endif
}

// Four weights k .. k + 3 of a row, k a multiple of 4 and k + 3 < K: the quantised types decode
// their block's scale once for the four, whose quants share it (and, for Q4_K, share one word).
vec4 load_weight4(uint row, uint k) {
#if defined(A_F32) || defined(A_F16)
  const uint at = row + k * p.a_nb.x;
  return vec4(load_a(at), load_a(at + p.a_nb.x), load_a(at + 2 * p.a_nb.x), load_a(at + 3 * p.a_nb.x));
#elif defined(A_Q8_0)
  const uint block = row + (k / 32) * 17;
  const float d = unpackHalf2x16(uint(a[block])).x;
  const uint pairs = uint(a[block + 1 + (k % 32) / 2]) | (uint(a[block + 2 + (k % 32) / 2]) << 16);
  const ivec4 q = ivec4(int(pairs << 24) >> 24, int(pairs << 16) >> 24, int(pairs << 8) >> 24, int(pairs) >> 24);
  return d * vec4(q);
#elif defined(A_Q4_0)
  const uint block = row + (k / 32) * 9;
  const float d = unpackHalf2x16(uint(a[block])).x;
  const uint j = k % 16;
  const uint bytes = uint(a[block + 1 + j / 2]) | (uint(a[block + 2 + j / 2]) << 16);
  const uint nibbles = (k % 32) < 16 ? (bytes & 0x0f0f0f0fu) : ((bytes >> 4) & 0x0f0f0f0fu);
  return d * (vec4(nibbles & 255u, (nibbles >> 8) & 255u, (nibbles >> 16) & 255u, nibbles >> 24) - 8.0);
#elif defined(A_Q4_K)
  const uint block = row + (k / 256) * 36;
  const vec2 dm = unpackHalf2x16(a[block]);
  const uint e = k % 256;
  const uint chunk = e / 64;
  const bool high = (e % 64) >= 32;
  const uint j = 2 * chunk + (high ? 1 : 0);
  uint sc;
  uint m;
  if (j < 4) {
    sc = byte_a(block, 4 + j) & 63;
    m = byte_a(block, 4 + j + 4) & 63;
  } else {
    sc = (byte_a(block, 4 + j + 4) & 15) | ((byte_a(block, 4 + j - 4) >> 6) << 4);
    m = (byte_a(block, 4 + j + 4) >> 4) | ((byte_a(block, 4 + j) >> 6) << 4);
  }
  const uint word = a[block + (16 + 32 * chunk + e % 32) / 4];
  const uint nibbles = high ? ((word >> 4) & 0x0f0f0f0fu) : (word & 0x0f0f0f0fu);
  const vec4 q = vec4(nibbles & 255u, (nibbles >> 8) & 255u, (nibbles >> 16) & 255u, nibbles >> 24);
  return dm.x * float(sc) * q - dm.y * float(m);
#endif
}
