#version 450
// Padding, one invocation per output element: the source (a) sits at the left pads (b_ne, one
// per dimension); elsewhere zeros, or with u0 set the source repeated around. F32.
#include "common.glsl"

layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const ivec4 j = ivec4(c) - ivec4(p.b_ne);
  const ivec4 n = ivec4(p.a_ne);
  float v = 0.0;
  if (p.u0 != 0) {
    v = a[p.a_off + at(uvec4(((j % n) + n) % n), p.a_nb)];
  } else if (all(greaterThanEqual(j, ivec4(0))) && all(lessThan(j, n))) {
    v = a[p.a_off + at(uvec4(j), p.a_nb)];
  }
  d[p.d_off + at(c, p.d_nb)] = v;
}
