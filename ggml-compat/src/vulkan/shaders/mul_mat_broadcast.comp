#version 450
// The broadcast form for products large in both directions: each workgroup of LANES invocations
// computes ROWS rows of a against COLS * LANES columns of b (x: groups of rows, y: groups of
// columns, z: batches i2 + ne2 * i3), each invocation COLS columns LANES apart. Slices DEPTH deep of
// the workgroup's rows are decoded into shared memory once per slice, four k of a row to a vec4,
// and every invocation reads the same vec4 of the slice, so one shared read serves 4 * COLS
// multiply-adds and one read of b 4 * ROWS. (On the software device every read whose index differs
// between invocations costs a loop over the SIMD lanes, whatever its width: vec4 reads and few of
// them are what count there.)
#include "common.glsl"
#include "mul_mat_common.glsl"

// 16 rows x 4 columns an invocation, 32 invocations: each shared read then serves 16 multiply-adds.
// On the software device, against 16 x 2 with 64 invocations, F16 1500x512.512x2048 took 1.3 s
// against 3.1 and 16 x 8 with 16 invocations 0.9 s, but that one's variants took 8 s each to
// compile there against 4.5 (and 1.7 for 16 x 2).
#define ROWS 16
#define COLS 4
#define LANES 32
#define DEPTH 32
#define QUADS (DEPTH / 4)

layout(local_size_x = LANES) in;

// Row r, k 4 * q .. 4 * q + 3 of the slice at r * QUADS + q.
shared vec4 tile[ROWS * QUADS];

// Quads (one row, four consecutive k) an invocation decodes per slice.
#define FILLS (ROWS * QUADS / LANES)

// Quad q of the slice from k0 (four k of every row of the tile) into the sums.
void add_quad(const uint k0, const uint q, const bool whole, const uint cols[COLS], inout float s[ROWS][COLS]) {
  const uint k_count = p.u0;
  vec4 x[COLS];
  [[unroll]] for (uint c = 0; c < COLS; ++c) {
    const uint k = k0 + 4 * q;
    const uint at = cols[c] + k * p.b_nb.x;
    if (whole) {
      x[c] = vec4(load_b(at), load_b(at + p.b_nb.x), load_b(at + 2 * p.b_nb.x), load_b(at + 3 * p.b_nb.x));
    } else {
      // Past the end the tile holds zeros, but b's clamped read could be an infinity.
      [[unroll]] for (uint e = 0; e < 4; ++e) {
        x[c][e] = k + e < k_count ? load_b(at + e * p.b_nb.x) : 0.0;
      }
    }
  }
  [[unroll]] for (uint r = 0; r < ROWS; ++r) {
    const vec4 w = tile[r * QUADS + q];
    [[unroll]] for (uint c = 0; c < COLS; ++c) {
      s[r][c] += dot(w, x[c]);
    }
  }
}

// One slice from k0: whole (k0 + DEPTH <= K) without bounds on k, else with them; a constant at
// each call, so each copy has no branches.
void slice(const uint k0, const bool whole, const uint rows[FILLS], const uint cols[COLS], inout float s[ROWS][COLS]) {
  const uint t = gl_LocalInvocationID.x;
  const uint k_count = p.u0;
  [[unroll]] for (uint f = 0; f < FILLS; ++f) {
    const uint g = t + LANES * f;
    const uint k = k0 + 4 * (g % QUADS);
    vec4 w;
    if (whole) {
      w = load_weight4(rows[f], k);
    } else {
      [[unroll]] for (uint e = 0; e < 4; ++e) {
        w[e] = k + e < k_count ? load_weight(rows[f], k + e) : 0.0;
      }
    }
    tile[g] = w;
  }
  barrier();
  if (whole) {
    [[unroll]] for (uint q = 0; q < QUADS; ++q) {
      add_quad(k0, q, true, cols, s);
    }
  } else {
    // The part slice runs once per tile, so its loop over quads stays a loop: unrolled, its copy
    // took the software device's compiler several times as long as the whole slice's.
    const uint quads = (k_count - k0 + 3) / 4;
    for (uint q = 0; q < quads; ++q) {
      add_quad(k0, q, false, cols, s);
    }
  }
  barrier();
}

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint i2 = gl_WorkGroupID.z % p.ne.z;
  const uint i3 = gl_WorkGroupID.z / p.ne.z;
  const uint i0 = gl_WorkGroupID.x * ROWS;
  const uint j0 = gl_WorkGroupID.y * (COLS * LANES) + t;
  const uint k_count = p.u0;
  uint cols[COLS];
  [[unroll]] for (uint c = 0; c < COLS; ++c) {
    cols[c] = p.b_off + min(j0 + c * LANES, p.ne.y - 1) * p.b_nb.y + i2 * p.b_nb.z + i3 * p.b_nb.w;
  }
  // Fill f of invocation t: quad g = t + LANES * f, row g / QUADS of the tile, quad g % QUADS.
  uint rows[FILLS];
  [[unroll]] for (uint f = 0; f < FILLS; ++f) {
    rows[f] = a_row(min(i0 + (t + LANES * f) / QUADS, p.ne.x - 1), i2, i3);
  }
  float s[ROWS][COLS];
  [[unroll]] for (uint r = 0; r < ROWS; ++r) {
    [[unroll]] for (uint c = 0; c < COLS; ++c) {
      s[r][c] = 0.0;
    }
  }
  // Whole slices, then the rest.
  const uint k_whole = k_count / DEPTH * DEPTH;
  for (uint k0 = 0; k0 < k_whole; k0 += DEPTH) {
    slice(k0, true, rows, cols, s);
  }
  // A quantised row is whole blocks of 32 or 256, so it never ends in a part slice; leaving that
  // copy out of their variants cuts the software device's compile of each several times over.
#if defined(A_F32) || defined(A_F16)
  if (k_whole < k_count) {
    slice(k_whole, false, rows, cols, s);
  }
#endif
  [[unroll]] for (uint c = 0; c < COLS; ++c) {
    const uint j = j0 + c * LANES;
    if (j < p.ne.y) {
      const uint out_col = p.d_off + j * p.d_nb.y + i2 * p.d_nb.z + i3 * p.d_nb.w;
      [[unroll]] for (uint r = 0; r < ROWS; ++r) {
        if (i0 + r < p.ne.x) {
          d[out_col + (i0 + r) * p.d_nb.x] = s[r][c];
        }
      }
    }
  }
}
