#version 450
// swiglu, one invocation per output element: each row of a holds the gate and the linear half
// (u0 set: the other way round); d = silu(gate) * linear. F32, packed rows.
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
  const uint row = p.a_off + c.y * p.a_nb.y + c.z * p.a_nb.z + c.w * p.a_nb.w;
  const uint n = p.ne.x;
  const float gate = a[row + (p.u0 != 0 ? n : 0) + c.x];
  const float linear = a[row + (p.u0 != 0 ? 0 : n) + c.x];
  d[p.d_off + at(c, p.d_nb)] = gate / (1.0 + exp(-gate)) * linear;
}
