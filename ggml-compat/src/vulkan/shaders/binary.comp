#version 450
// d = a (op) b, with b repeated over a's shape; every tensor F32 with any strides.
#include "common.glsl"

layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
layout(std430, binding = 1) readonly buffer SourceB { float b[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const float x = a[p.a_off + at(c, p.a_nb)];
  const float y = b[p.b_off + at(c % p.b_ne, p.b_nb)];
#if defined(OP_ADD)
  d[p.d_off + at(c, p.d_nb)] = x + y;
#elif defined(OP_SUB)
  d[p.d_off + at(c, p.d_nb)] = x - y;
#elif defined(OP_MUL)
  d[p.d_off + at(c, p.d_nb)] = x * y;
#elif defined(OP_DIV)
  d[p.d_off + at(c, p.d_nb)] = x / y;
#endif
}
