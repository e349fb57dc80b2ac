#version 450
// The matrix-vector form: each workgroup of 64 invocations takes four output elements at a time,
// sixteen invocations each sharing the sum over k, so one reduction (four barrier steps) serves
// four rows rather than one. Workgroups x step over groups of four rows of a, y over columns of b,
// z over batches (i2 + ne2 * i3).
#include "common.glsl"
#include "mul_mat_common.glsl"

#define ROWS 4
#define LANES 16

layout(local_size_x = 64) in;

shared float partial[64];

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint slot = t / LANES;
  const uint lane = t % LANES;
  const uint j = gl_WorkGroupID.y;
  const uint i2 = gl_WorkGroupID.z % p.ne.z;
  const uint i3 = gl_WorkGroupID.z / p.ne.z;
  const uint k_count = p.u0;
  const uint col = p.b_off + j * p.b_nb.y + i2 * p.b_nb.z + i3 * p.b_nb.w;
  // Every invocation walks the same groups, so the barriers stay uniform; a slot past the last
  // row adds nothing and writes nothing.
  for (uint first = gl_WorkGroupID.x * ROWS; first < p.ne.x; first += gl_NumWorkGroups.x * ROWS) {
    const uint i = first + slot;
    float s = 0.0;
    if (i < p.ne.x) {
      const uint row = a_row(i, i2, i3);
      // Four elements a step; a length not a multiple of four ends element by element.
      const uint k_four = k_count / 4 * 4;
      for (uint k = 4 * lane; k < k_four; k += 4 * LANES) {
        const uint at = col + k * p.b_nb.x;
        const vec4 x = vec4(load_b(at), load_b(at + p.b_nb.x), load_b(at + 2 * p.b_nb.x), load_b(at + 3 * p.b_nb.x));
        s += dot(load_weight4(row, k), x);
      }
      for (uint k = k_four + lane; k < k_count; k += LANES) {
        s += load_weight(row, k) * load_b(col + k * p.b_nb.x);
      }
    }
    partial[t] = s;
    barrier();
    [[unroll]] for (uint w = LANES / 2; w > 0; w >>= 1) {
      if (lane < w) {
        partial[t] += partial[t + w];
      }
      barrier();
    }
    if (lane == 0 && i < p.ne.x) {
      d[p.d_off + i * p.d_nb.x + j * p.d_nb.y + i2 * p.d_nb.z + i3 * p.d_nb.w] = partial[t];
    }
    // No barrier before the next group: each invocation writes only its own element there, and
    // the sum read here is this invocation's own.
  }
}
