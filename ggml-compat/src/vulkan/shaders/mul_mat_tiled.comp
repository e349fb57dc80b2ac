#version 450
// The tiled form: each workgroup computes a 16 x 16 tile of the destination (x: rows of a,
// y: columns of b, z: batches i2 + ne2 * i3), staging 16-deep slices of a and b in shared memory.
#include "common.glsl"
#include "mul_mat_common.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

shared float tile_a[16][17];
shared float tile_b[16][17];

void main() {
  const uint tx = gl_LocalInvocationID.x;
  const uint ty = gl_LocalInvocationID.y;
  const uint i2 = gl_WorkGroupID.z % p.ne.z;
  const uint i3 = gl_WorkGroupID.z / p.ne.z;
  const uint i = gl_WorkGroupID.x * 16 + tx;
  const uint j = gl_WorkGroupID.y * 16 + ty;
  const uint k_count = p.u0;
  // Invocation (tx, ty) loads element k = tx of row (tile start + ty) of a and of column
  // (tile start + ty) of b.
  const uint load_i = gl_WorkGroupID.x * 16 + ty;
  const uint load_j = gl_WorkGroupID.y * 16 + ty;
  const uint row = a_row(min(load_i, p.ne.x - 1), i2, i3);
  const uint col = p.b_off + min(load_j, p.ne.y - 1) * p.b_nb.y + i2 * p.b_nb.z + i3 * p.b_nb.w;
  float s = 0.0;
  for (uint k0 = 0; k0 < k_count; k0 += 16) {
    const uint k = k0 + tx;
    tile_a[ty][tx] = load_i < p.ne.x && k < k_count ? load_weight(row, k) : 0.0;
    tile_b[ty][tx] = load_j < p.ne.y && k < k_count ? load_b(col + k * p.b_nb.x) : 0.0;
    barrier();
    [[unroll]] for (uint kk = 0; kk < 16; ++kk) {
      s += tile_a[tx][kk] * tile_b[ty][kk];
    }
    barrier();
  }
  if (i < p.ne.x && j < p.ne.y) {
    d[p.d_off + i * p.d_nb.x + j * p.d_nb.y + i2 * p.d_nb.z + i3 * p.d_nb.w] = s;
  }
}
