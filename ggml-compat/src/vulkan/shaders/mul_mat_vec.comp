#version 450
// The matrix-vector form: one workgroup per output element, its 64 invocations sharing the sum
// over k. Workgroups x step over rows of a, y over columns of b, z over batches (i2 + ne2 * i3).
#include "common.glsl"
#include "mul_mat_common.glsl"

layout(local_size_x = 64) in;

shared float partial[64];

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint j = gl_WorkGroupID.y;
  const uint i2 = gl_WorkGroupID.z % p.ne.z;
  const uint i3 = gl_WorkGroupID.z / p.ne.z;
  const uint k_count = p.u0;
  const uint col = p.b_off + j * p.b_nb.y + i2 * p.b_nb.z + i3 * p.b_nb.w;
  for (uint i = gl_WorkGroupID.x; i < p.ne.x; i += gl_NumWorkGroups.x) {
    const uint row = a_row(i, i2, i3);
    float s = 0.0;
    for (uint k = t; k < k_count; k += 64) {
      s += load_weight(row, k) * load_b(col + k * p.b_nb.x);
    }
    partial[t] = s;
    barrier();
    [[unroll]] for (uint w = 32; w > 0; w >>= 1) {
      if (t < w) {
        partial[t] += partial[t + w];
      }
      barrier();
    }
    if (t == 0) {
      d[p.d_off + i * p.d_nb.x + j * p.d_nb.y + i2 * p.d_nb.z + i3 * p.d_nb.w] = partial[0];
    }
    barrier();
  }
}
