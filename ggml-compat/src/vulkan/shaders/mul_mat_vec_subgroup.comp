#version 450
// The matrix-vector form for devices with subgroup arithmetic: each subgroup of the 64-invocation
// workgroup takes one output element at a time and sums it with subgroupAdd, without shared memory
// or barriers. Workgroups x step over groups of rows (one per subgroup), y over columns of b, z
// over batches (i2 + ne2 * i3). Any subgroup size works: the rows a workgroup takes follow
// gl_NumSubgroups.
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "common.glsl"
#include "mul_mat_common.glsl"

layout(local_size_x = 64) in;

void main() {
  const uint lanes = gl_SubgroupSize;
  const uint lane = gl_SubgroupInvocationID;
  const uint j = gl_WorkGroupID.y;
  const uint i2 = gl_WorkGroupID.z % p.ne.z;
  const uint i3 = gl_WorkGroupID.z / p.ne.z;
  const uint k_count = p.u0;
  const uint k_four = k_count / 4 * 4;
  const uint col = p.b_off + j * p.b_nb.y + i2 * p.b_nb.z + i3 * p.b_nb.w;
  for (uint first = gl_WorkGroupID.x * gl_NumSubgroups; first < p.ne.x; first += gl_NumWorkGroups.x * gl_NumSubgroups) {
    const uint i = first + gl_SubgroupID;
    // The whole subgroup takes the same branch, so subgroupAdd sees every lane.
    if (i < p.ne.x) {
      const uint row = a_row(i, i2, i3);
      float s = 0.0;
      for (uint k = 4 * lane; k < k_four; k += 4 * lanes) {
        const uint at = col + k * p.b_nb.x;
        const vec4 x = vec4(load_b(at), load_b(at + p.b_nb.x), load_b(at + 2 * p.b_nb.x), load_b(at + 3 * p.b_nb.x));
        s += dot(load_weight4(row, k), x);
      }
      for (uint k = k_four + lane; k < k_count; k += lanes) {
        s += load_weight(row, k) * load_b(col + k * p.b_nb.x);
      }
      s = subgroupAdd(s);
      if (lane == 0) {
        d[p.d_off + i * p.d_nb.x + j * p.d_nb.y + i2 * p.d_nb.z + i3 * p.d_nb.w] = s;
      }
    }
  }
}
