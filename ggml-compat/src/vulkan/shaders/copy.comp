#version 450
// Element i of a (in a's logical order) to element i of d (in d's); the shapes may differ, the
// element counts do not. F32 and F16 either side; half results round to nearest even.
#include "common.glsl"

layout(local_size_x = 256) in;
#if defined(A_F32)
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
#else
layout(std430, binding = 0) readonly buffer SourceA { float16_t a[]; };
#endif
#if defined(D_F32)
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };
#else
layout(std430, binding = 3) writeonly buffer Dest { float16_t d[]; };
#endif

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const float x = float(a[p.a_off + at(coords(i, p.a_ne), p.a_nb)]);
#if defined(D_F32)
  d[p.d_off + at(coords(i, p.ne), p.d_nb)] = x;
#else
  d[p.d_off + at(coords(i, p.ne), p.d_nb)] = float16_t(x);
#endif
}
