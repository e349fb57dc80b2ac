#version 450
// The broadcast form for products large in both directions: each workgroup of LANES invocations
// computes ROWS rows of a against COLS * LANES columns of b (x: groups of rows, y: groups of
// columns, z: batches i2 + ne2 * i3), each invocation COLS columns LANES apart. Slices DEPTH deep of
// the workgroup's rows are decoded into shared memory once per slice, four k of a row to a vec4,
// and every invocation reads the same vec4 of the slice, so one shared read serves 4 * COLS
// multiply-adds and one read of b 4 * ROWS. (On the software device every read whose index differs
// between invocations costs a loop over the SIMD lanes, whatever its width: vec4 reads and few of
// them are what count there.) The caller takes this form only where K is a multiple of 4 and b's
// rows (and a's, for F32 and F16 weights) start on four-element boundaries, so that every such read
// is one vec4.
#include "common.glsl"
#include "mul_mat_common.glsl"

// The same bindings seen four elements at a time.
#if defined(B_F16)
layout(std430, binding = 1) readonly buffer SourceB4 { f16vec4 b4[]; };
#else
layout(std430, binding = 1) readonly buffer SourceB4 { vec4 b4[]; };
#endif
#if defined(A_F32)
layout(std430, binding = 0) readonly buffer SourceA4 { vec4 a4[]; };
#elif defined(A_F16)
layout(std430, binding = 0) readonly buffer SourceA4 { f16vec4 a4[]; };
#endif

// b[i .. i + 3], i a multiple of 4; rounded to half against half weights, as load_b does.
vec4 load_b4(uint i) {
#if defined(B_F16)
  return vec4(b4[i / 4]);
#elif defined(A_F16)
  return vec4(f16vec4(b4[i / 4]));
#else
  return b4[i / 4];
#endif
}

// Weights k .. k + 3 of a row, k a multiple of 4 below K.
vec4 load_weight_quad(uint row, uint k) {
#if defined(A_F32) || defined(A_F16)
  return vec4(a4[(row + k) / 4]);
#else
  return load_weight4(row, k);
#endif
}

// 16 rows x 16 columns an invocation, 8 invocations (one SIMD row of the software device's 256-bit
// lanes), slices 8 deep: each shared read serves 64 multiply-adds. On the software device, against
// 16 x 4 with 32 invocations and 32-deep slices, the encoder's products took 0.4 to 0.5 of the time
// (16 x 8 with 16 invocations: 0.5 to 0.8). Deeper slices cost compile time there: each variant
// takes about 7 s to compile with 8-deep slices, as the 16 x 4 form did, and about 11 with 16-deep.
#define ROWS 16
#define COLS 16
#define LANES 8
#define DEPTH 8
#define QUADS (DEPTH / 4)

layout(local_size_x = LANES) in;

// Row r, k 4 * q .. 4 * q + 3 of the slice at r * QUADS + q.
shared vec4 tile[ROWS * QUADS];

// Quads (one row, four consecutive k) an invocation decodes per slice.
#define FILLS (ROWS * QUADS / LANES)

// Quad q of the slice from k0 (four k of every row of the tile) into the sums.
void add_quad(const uint k0, const uint q, const uint cols[COLS], inout float s[ROWS][COLS]) {
  vec4 x[COLS];
  [[unroll]] for (uint c = 0; c < COLS; ++c) {
    x[c] = load_b4(cols[c] + k0 + 4 * q);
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
    tile[g] = whole || k < k_count ? load_weight_quad(rows[f], k) : vec4(0.0);
  }
  barrier();
  if (whole) {
    [[unroll]] for (uint q = 0; q < QUADS; ++q) {
      add_quad(k0, q, cols, s);
    }
  } else {
    // The part slice runs once per tile, so its loop over quads stays a loop: unrolled, its copy
    // took the software device's compiler several times as long as the whole slice's.
    const uint quads = (k_count - k0) / 4;
    for (uint q = 0; q < quads; ++q) {
      add_quad(k0, q, cols, s);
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
