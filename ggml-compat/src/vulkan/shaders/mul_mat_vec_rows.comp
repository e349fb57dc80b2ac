#version 450
// The matrix-vector form for F32 and F16 weights on devices with subgroup arithmetic, where the
// rows and the activation column are read whole vectors at a time: each subgroup of the
// 64-invocation workgroup takes ROWS output elements at once, every lane eight k a step of all of
// them (one read of b serves ROWS rows, one read of a row eight weights), summed with subgroupAdd.
// On the software device every read whose index differs between lanes is a loop over the lanes
// whatever its width, so the reads per multiply-add are what count: 2 + ROWS reads serve
// 8 * ROWS multiply-adds here, against eight reads for four in mul_mat_vec_subgroup.comp. (Measured
// there, F16 1x1024.1024x4096: 4 rows took about 1.2 times as long as 8, 16 no less than 8.)
// The caller takes this form only where b's elements are contiguous and its rows start on
// four-element boundaries, and a's elements are contiguous and its rows start on eight-element
// (F16) or four-element (F32) boundaries; a length not a multiple of eight ends element by element.
// Workgroups x step over groups of rows, y over columns of b, z over batches (i2 + ne2 * i3).
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require
#include "common.glsl"
#include "mul_mat_common.glsl"

#define ROWS 8

layout(local_size_x = 64) in;

// The same bindings seen several elements at a time.
#if defined(B_F16)
layout(std430, binding = 1) readonly buffer SourceB4 { f16vec4 b4[]; };
#else
layout(std430, binding = 1) readonly buffer SourceB4 { vec4 b4[]; };
#endif
#if defined(A_F32)
layout(std430, binding = 0) readonly buffer SourceA4 { vec4 a4[]; };
#else
// Eight halves to a read.
layout(std430, binding = 0) readonly buffer SourceA8 { uvec4 a8[]; };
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

// The products of weights k .. k + 7 of a row with x (b's k .. k + 3) and y (k + 4 .. k + 7).
float dot8(uint row, uint k, vec4 x, vec4 y) {
#if defined(A_F32)
  return dot(a4[(row + k) / 4], x) + dot(a4[(row + k) / 4 + 1], y);
#else
  const uvec4 w = a8[(row + k) / 8];
  return dot(vec4(unpackHalf2x16(w.x), unpackHalf2x16(w.y)), x) +
         dot(vec4(unpackHalf2x16(w.z), unpackHalf2x16(w.w)), y);
#endif
}

void main() {
  const uint lanes = gl_SubgroupSize;
  const uint lane = gl_SubgroupInvocationID;
  const uint j = gl_WorkGroupID.y;
  const uint i2 = gl_WorkGroupID.z % p.ne.z;
  const uint i3 = gl_WorkGroupID.z / p.ne.z;
  const uint k_count = p.u0;
  const uint k_eight = k_count / 8 * 8;
  const uint col = p.b_off + j * p.b_nb.y + i2 * p.b_nb.z + i3 * p.b_nb.w;
  const uint per_group = gl_NumSubgroups * ROWS;
  for (uint first = gl_WorkGroupID.x * per_group + gl_SubgroupID * ROWS; first < p.ne.x;
       first += gl_NumWorkGroups.x * per_group) {
    // Rows past the last read the last one again and write nothing: the whole subgroup takes the
    // same rows, so subgroupAdd always sees every lane.
    uint rows[ROWS];
    [[unroll]] for (uint r = 0; r < ROWS; ++r) {
      rows[r] = a_row(min(first + r, p.ne.x - 1), i2, i3);
    }
    float s[ROWS];
    [[unroll]] for (uint r = 0; r < ROWS; ++r) {
      s[r] = 0.0;
    }
    for (uint k = 8 * lane; k < k_eight; k += 8 * lanes) {
      const vec4 x = load_b4(col + k);
      const vec4 y = load_b4(col + k + 4);
      [[unroll]] for (uint r = 0; r < ROWS; ++r) {
        s[r] += dot8(rows[r], k, x, y);
      }
    }
    for (uint k = k_eight + lane; k < k_count; k += lanes) {
      const float x = load_b(col + k);
      [[unroll]] for (uint r = 0; r < ROWS; ++r) {
        s[r] += load_weight(rows[r], k) * x;
      }
    }
    [[unroll]] for (uint r = 0; r < ROWS; ++r) {
      const float sum = subgroupAdd(s[r]);
      const uint i = first + r;
      if (lane == 0 && i < p.ne.x) {
        d[p.d_off + i * p.d_nb.x + j * p.d_nb.y + i2 * p.d_nb.z + i3 * p.d_nb.w] = sum;
      }
    }
  }
}
