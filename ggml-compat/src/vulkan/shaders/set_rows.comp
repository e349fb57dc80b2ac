#version 450
// set_rows, one invocation per source element: row i1 of batch (i2, i3) of the source (a) goes
// to row rows[i1, i2 % b_ne.y, i3 % b_ne.z] of the destination, converted to its type. The
// indices (b) are I32, or I64 when u1 is set (read as their low word; a high word other than 0
// is out of range). A row outside the destination's u0 rows is not written.
#include "common.glsl"

layout(local_size_x = 256) in;
#if defined(A_F32)
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
#else
layout(std430, binding = 0) readonly buffer SourceA { float16_t a[]; };
#endif
layout(std430, binding = 1) readonly buffer Rows { uint rows[]; };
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
  const uvec4 c = coords(i, p.ne);
  const uint at_index = p.b_off + c.y * p.b_nb.x + (c.z % p.b_ne.y) * p.b_nb.y + (c.w % p.b_ne.z) * p.b_nb.z;
  const uint row = rows[at_index];
  if (row >= p.u0 || (p.u1 != 0 && rows[at_index + 1] != 0)) {
    return;
  }
  const float x = float(a[p.a_off + at(c, p.a_nb)]);
#if defined(D_F32)
  d[p.d_off + c.x * p.d_nb.x + row * p.d_nb.y + c.z * p.d_nb.z + c.w * p.d_nb.w] = x;
#else
  d[p.d_off + c.x * p.d_nb.x + row * p.d_nb.y + c.z * p.d_nb.z + c.w * p.d_nb.w] = float16_t(x);
#endif
}
