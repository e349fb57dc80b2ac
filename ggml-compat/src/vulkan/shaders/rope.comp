#version 450
// Rotary position embedding, one invocation per element: the first u0 (n_dims) elements of each
// row are rotated in pairs (adjacent ones, or the two halves when bit 0 of u1 is set) by an angle
// of the row's position (b: I32, indexed by i2) falling by f0 (theta scale) per pair, as the CPU
// computes it: theta multiplied pair by pair in F32, then cos and sin. f1 is the frequency
// scale; b_ne carries the YaRN extrapolation factor, the magnitude scale and the ramp's low and
// high pair as float bits; bit 1 of u1 says c holds per-pair frequency factors (stride a_ne.x).
// The other elements are copied. Rows of a and d are packed.
#include "common.glsl"

layout(local_size_x = 256) in;
#if defined(A_F32)
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };
#else
layout(std430, binding = 0) readonly buffer SourceA { float16_t a[]; };
layout(std430, binding = 3) writeonly buffer Dest { float16_t d[]; };
#endif
layout(std430, binding = 1) readonly buffer Positions { int positions[]; };
layout(std430, binding = 2) readonly buffer Factors { float factors[]; };

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const uint src = p.a_off + c.y * p.a_nb.y + c.z * p.a_nb.z + c.w * p.a_nb.w;
  const uint dst = p.d_off + c.y * p.d_nb.y + c.z * p.d_nb.z + c.w * p.d_nb.w;
  const uint n_dims = p.u0;
  const float x = float(a[src + c.x]);
  if (c.x >= n_dims) {
#if defined(A_F32)
    d[dst + c.x] = x;
#else
    d[dst + c.x] = float16_t(x);
#endif
    return;
  }
  const bool neox = (p.u1 & 1) != 0;
  const uint half_dims = n_dims / 2;
  const uint pair = neox ? c.x % half_dims : c.x / 2;
  const bool first = neox ? c.x < half_dims : c.x % 2 == 0;
  const uint partner = neox ? (first ? c.x + half_dims : c.x - half_dims) : (first ? c.x + 1 : c.x - 1);

  float theta = float(positions[p.b_off + c.z * p.b_nb.x]);
  for (uint k = 0; k < pair; ++k) {
    theta *= p.f0;
  }
  const float factor = (p.u1 & 2) != 0 ? factors[p.c_off + pair * p.a_ne.x] : 1.0;
  const float theta_extrap = theta / factor;
  const float theta_interp = p.f1 * theta_extrap;
  const float ext_factor = uintBitsToFloat(p.b_ne.x);
  float angle = theta_interp;
  if (ext_factor != 0.0) {
    const float low = uintBitsToFloat(p.b_ne.z);
    const float high = uintBitsToFloat(p.b_ne.w);
    const float y = (float(pair) - low) / max(0.001, high - low);
    const float mix = (1.0 - min(1.0, max(0.0, y))) * ext_factor;
    angle = theta_interp * (1.0 - mix) + theta_extrap * mix;
  }
  const float mscale = uintBitsToFloat(p.b_ne.y);
  const float cos_a = cos(angle) * mscale;
  const float sin_a = sin(angle) * mscale;
  const float y = x * cos_a + float(a[src + partner]) * (first ? -sin_a : sin_a);
#if defined(A_F32)
  d[dst + c.x] = y;
#else
  d[dst + c.x] = float16_t(y);
#endif
}
