#version 450
// concat along dimension u0, one invocation per output element: elements before a's extent in
// that dimension come from a, the rest from b shifted back by it. F32 or F16 (same type
// throughout), any strides.
#include "common.glsl"

layout(local_size_x = 256) in;
#if defined(A_F32)
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
layout(std430, binding = 1) readonly buffer SourceB { float b[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };
#else
layout(std430, binding = 0) readonly buffer SourceA { float16_t a[]; };
layout(std430, binding = 1) readonly buffer SourceB { float16_t b[]; };
layout(std430, binding = 3) writeonly buffer Dest { float16_t d[]; };
#endif

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const uint dim = p.u0;
  const uint split = p.a_ne[dim];
  if (c[dim] < split) {
    d[p.d_off + at(c, p.d_nb)] = a[p.a_off + at(c, p.a_nb)];
  } else {
    uvec4 cb = c;
    cb[dim] -= split;
    d[p.d_off + at(c, p.d_nb)] = b[p.b_off + at(cb, p.b_nb)];
  }
}
