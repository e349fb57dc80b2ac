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
