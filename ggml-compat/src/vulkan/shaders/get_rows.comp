#version 450
// d[i0, i10, i11, i12] = a[i0, rows[i10, i11, i12], i11, i12] as F32; rows (b) are I32.
// The walked shape is d's; a's row stride is a_nb.y in a's words.
#include "common.glsl"
#include "source_a.glsl"

layout(local_size_x = 256) in;
layout(std430, binding = 1) readonly buffer Rows { int rows[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const uint r = uint(rows[p.b_off + c.y * p.b_nb.x + c.z * p.b_nb.y + c.w * p.b_nb.z]);
  const uint row = p.a_off + r * p.a_nb.y + c.z * p.a_nb.z + c.w * p.a_nb.w;
#if defined(A_F32) || defined(A_F16)
  const float x = load_a(row + c.x * p.a_nb.x);
#else
  const float x = load_a_row(row, c.x);
#endif
  d[p.d_off + at(c, p.d_nb)] = x;
}
