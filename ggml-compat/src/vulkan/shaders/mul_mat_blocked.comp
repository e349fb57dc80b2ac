#version 450
// The register-blocked form for products large in both directions: each workgroup of 16 x 16
// invocations computes a 64 x 32 tile of the destination (x: rows of a, y: columns of b, z:
// batches i2 + ne2 * i3), each invocation a 4 x 2 block of it, so six values read from shared
// memory serve eight multiply-adds where the tiled form reads two for one. Slices 32 deep along k
// are staged in shared memory, k fastest in the loads so neighbouring invocations read
// neighbouring words. (4 x 2 measured best on the software device, whose invocations are SIMD
// lanes with few registers; 4 x 4 and 8 x 4 spill there.)
#include "common.glsl"
#include "mul_mat_common.glsl"

#define BI 4
#define BJ 2
#define TILE_I (16 * BI)
#define TILE_J (16 * BJ)
#define DEPTH 32

layout(local_size_x = 16, local_size_y = 16) in;

shared float tile_a[DEPTH][TILE_I + 1];
shared float tile_b[DEPTH][TILE_J + 1];

void main() {
  const uint tx = gl_LocalInvocationID.x;
  const uint ty = gl_LocalInvocationID.y;
  const uint t = ty * 16 + tx;
  const uint i2 = gl_WorkGroupID.z % p.ne.z;
  const uint i3 = gl_WorkGroupID.z / p.ne.z;
  const uint i0 = gl_WorkGroupID.x * TILE_I;
  const uint j0 = gl_WorkGroupID.y * TILE_J;
  const uint k_count = p.u0;
  // Invocation t loads elements e = t + 256 * q of each slice: k = e % DEPTH of the tile's row
  // (or column) e / DEPTH.
#define LOADS_A (TILE_I * DEPTH / 256)
#define LOADS_B (TILE_J * DEPTH / 256)
  const uint load_k = t % DEPTH;
  uint rows[LOADS_A];
  uint cols[LOADS_B];
  [[unroll]] for (uint q = 0; q < LOADS_A; ++q) {
    rows[q] = a_row(min(i0 + (t + 256 * q) / DEPTH, p.ne.x - 1), i2, i3);
  }
  [[unroll]] for (uint q = 0; q < LOADS_B; ++q) {
    cols[q] = p.b_off + min(j0 + (t + 256 * q) / DEPTH, p.ne.y - 1) * p.b_nb.y + i2 * p.b_nb.z + i3 * p.b_nb.w;
  }
  float s[BI][BJ];
  [[unroll]] for (uint r = 0; r < BI; ++r) {
    [[unroll]] for (uint c = 0; c < BJ; ++c) {
      s[r][c] = 0.0;
    }
  }
  for (uint k0 = 0; k0 < k_count; k0 += DEPTH) {
    const uint k = k0 + load_k;
    [[unroll]] for (uint q = 0; q < LOADS_A; ++q) {
      const uint r = (t + 256 * q) / DEPTH;
      tile_a[load_k][r] = i0 + r < p.ne.x && k < k_count ? load_weight(rows[q], k) : 0.0;
    }
    [[unroll]] for (uint q = 0; q < LOADS_B; ++q) {
      const uint r = (t + 256 * q) / DEPTH;
      tile_b[load_k][r] = j0 + r < p.ne.y && k < k_count ? load_b(cols[q] + k * p.b_nb.x) : 0.0;
    }
    barrier();
    [[unroll]] for (uint kk = 0; kk < DEPTH; ++kk) {
      float va[BI];
      float vb[BJ];
      [[unroll]] for (uint r = 0; r < BI; ++r) {
        va[r] = tile_a[kk][tx + 16 * r];
      }
      [[unroll]] for (uint c = 0; c < BJ; ++c) {
        vb[c] = tile_b[kk][ty + 16 * c];
      }
      [[unroll]] for (uint r = 0; r < BI; ++r) {
        [[unroll]] for (uint c = 0; c < BJ; ++c) {
          s[r][c] += va[r] * vb[c];
        }
      }
    }
    barrier();
  }
  [[unroll]] for (uint r = 0; r < BI; ++r) {
    const uint i = i0 + tx + 16 * r;
    [[unroll]] for (uint c = 0; c < BJ; ++c) {
      const uint j = j0 + ty + 16 * c;
      if (i < p.ne.x && j < p.ne.y) {
        d[p.d_off + i * p.d_nb.x + j * p.d_nb.y + i2 * p.d_nb.z + i3 * p.d_nb.w] = s[r][c];
      }
    }
  }
}
