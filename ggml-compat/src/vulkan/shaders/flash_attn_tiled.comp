#version 450
// flash_attn_ext for heads of HEAD_DIM, one workgroup per block of LANES * ROWS queries (x: block,
// y: head, z: batch), ROWS queries an invocation, LANES apart: their rows and outputs stay in
// registers. The workgroup stages a tile of keys and values in shared memory, and every invocation
// then reads the same vec4 of it, one read serving ROWS queries (on the software device a read
// whose index differs between lanes is a loop over them, so the staging copies read a vec4 each:
// the caller takes this form only where every key and value row starts on a four-element boundary). One online-softmax pass, STEP keys a
// step. Types and parameters as in flash_attn.comp, whose push constants this shares.
#include "common.glsl"

// Four queries an invocation, four keys a step: on the software device 2 x 32 queries, 4 x 16 and
// 8 x 8 (eight keys a step) took 3.4, 1.8 and 0.9 s for 1,500 queries and keys in six heads, 4 x 16
// with four keys a step 1.6 s; 8 x 8 took the device's compiler over 30 s for each variant.
#define LANES 16
#define ROWS 4
#define TILE 64
#define STEP 4
#define QUADS (HEAD_DIM / 4)

layout(local_size_x = LANES) in;
layout(std430, binding = 0) readonly buffer Queries { float q[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };
// Keys and values four elements at a time.
#if defined(K_F16)
layout(std430, binding = 1) readonly buffer Keys4 { f16vec4 k4[]; };
#else
layout(std430, binding = 1) readonly buffer Keys4 { vec4 k4[]; };
#endif
#if defined(V_F16)
layout(std430, binding = 2) readonly buffer Values4 { f16vec4 v4[]; };
#else
layout(std430, binding = 2) readonly buffer Values4 { vec4 v4[]; };
#endif
layout(std430, binding = 4) readonly buffer Mask { float16_t mask[]; };

const float kNegInf = -1.0 / 0.0;

// Key (or value) j of the tile, dimensions 4 * i .. 4 * i + 3, at j * QUADS + i.
shared vec4 tile_k[TILE * QUADS];
shared vec4 tile_v[TILE * QUADS];

// Elements at .. at + 3 of a key or value row, at a multiple of 4.
vec4 key_quad(uint at) { return vec4(k4[at / 4]); }
vec4 value_quad(uint at) { return vec4(v4[at / 4]); }

void main() {
  const uint n_q = p.ne.z;
  const uint h = gl_WorkGroupID.y;
  const uint b = gl_WorkGroupID.z;
  const uint n_kv = p.a_ne.y;
  const uint h_kv = h / (p.ne.y / p.a_ne.z);
  const uint k_head = p.b_off + h_kv * p.b_ne.y + b * p.b_ne.z;
  const uint v_head = p.c_off + h_kv * p.b_nb.y + b * p.b_nb.z;
  const uint block = gl_WorkGroupID.x * (LANES * ROWS) + gl_LocalInvocationID.x;

  uint m_rows[ROWS];
  vec4 query[ROWS][QUADS];
  vec4 acc[ROWS][QUADS];
  float top[ROWS];
  float sum[ROWS];
  [[unroll]] for (uint r = 0; r < ROWS; ++r) {
    // Queries past the last one repeat it and write nothing: no branch around the reads.
    const uint iq = min(block + r * LANES, n_q - 1);
    const uint q_row = p.a_off + iq * p.a_nb.x + h * p.a_nb.y + b * p.a_nb.z;
    m_rows[r] = p.u1 + iq * p.a_nb.w + (h % p.b_ne.w) * p.d_nb.w + (b % p.b_nb.w) * p.u0;
    [[unroll]] for (uint i = 0; i < QUADS; ++i) {
      const uint at = q_row + 4 * i;
#if defined(K_F16)
      // The CPU rounds queries to the keys' type.
      query[r][i] = vec4(float(float16_t(q[at])), float(float16_t(q[at + 1])), float(float16_t(q[at + 2])),
                         float(float16_t(q[at + 3])));
#else
      query[r][i] = vec4(q[at], q[at + 1], q[at + 2], q[at + 3]);
#endif
      acc[r][i] = vec4(0.0);
    }
    top[r] = kNegInf;
    sum[r] = 0.0;
  }

  for (uint first = 0; first < n_kv; first += TILE) {
    // The workgroup copies the tile's keys and values once; past the last key it repeats it.
    for (uint at = gl_LocalInvocationID.x; at < TILE * QUADS; at += LANES) {
      const uint key = min(first + at / QUADS, n_kv - 1);
      const uint dim = 4 * (at % QUADS);
      tile_k[at] = key_quad(k_head + key * p.b_ne.x + dim);
      tile_v[at] = value_quad(v_head + key * p.b_nb.x + dim);
    }
    barrier();
    for (uint j = 0; j < TILE; j += STEP) {
      vec4 dots[ROWS][STEP];
      [[unroll]] for (uint r = 0; r < ROWS; ++r) {
        [[unroll]] for (uint c = 0; c < STEP; ++c) {
          dots[r][c] = vec4(0.0);
        }
      }
      [[unroll]] for (uint i = 0; i < QUADS; ++i) {
        [[unroll]] for (uint c = 0; c < STEP; ++c) {
          const vec4 key4 = tile_k[(j + c) * QUADS + i];
          [[unroll]] for (uint r = 0; r < ROWS; ++r) {
            dots[r][c] += query[r][i] * key4;
          }
        }
      }
      vec4 w[ROWS][STEP / 4];
      float rescale[ROWS];
      [[unroll]] for (uint r = 0; r < ROWS; ++r) {
        vec4 s[STEP / 4];
        [[unroll]] for (uint c = 0; c < STEP; ++c) {
          s[c / 4][c % 4] = (dots[r][c].x + dots[r][c].y) + (dots[r][c].z + dots[r][c].w);
        }
        // Branches on the parameters, not selects: every lane takes the same way.
        [[unroll]] for (uint g = 0; g < STEP / 4; ++g) {
          if (p.f1 != 0.0) {
            s[g] = p.f1 * tanh(s[g] * (p.f0 / p.f1));
          } else {
            s[g] *= p.f0;
          }
        }
        if (p.a_ne.w != 0) {
          [[unroll]] for (uint c = 0; c < STEP; ++c) {
            s[c / 4][c % 4] += float(mask[m_rows[r] + min(first + j + c, n_kv - 1)]);
          }
        }
        if (first + j + STEP > n_kv) {
          [[unroll]] for (uint c = 0; c < STEP; ++c) {
            if (first + j + c >= n_kv) {
              s[c / 4][c % 4] = kNegInf;  // past the last key
            }
          }
        }
        float next = top[r];
        [[unroll]] for (uint g = 0; g < STEP / 4; ++g) {
          next = max(next, max(max(s[g].x, s[g].y), max(s[g].z, s[g].w)));
        }
        // While every key so far is masked the sum and the output are zero and stay so.
        rescale[r] = top[r] == kNegInf ? 0.0 : exp(top[r] - next);
        sum[r] *= rescale[r];
        [[unroll]] for (uint g = 0; g < STEP / 4; ++g) {
          w[r][g] = next == kNegInf ? vec4(0.0) : exp(s[g] - next);
          sum[r] += (w[r][g].x + w[r][g].y) + (w[r][g].z + w[r][g].w);
        }
        top[r] = next;
      }
      [[unroll]] for (uint i = 0; i < QUADS; ++i) {
        vec4 total[ROWS];
        [[unroll]] for (uint r = 0; r < ROWS; ++r) {
          total[r] = acc[r][i] * rescale[r];
        }
        [[unroll]] for (uint c = 0; c < STEP; ++c) {
          const vec4 value4 = tile_v[(j + c) * QUADS + i];
          [[unroll]] for (uint r = 0; r < ROWS; ++r) {
            total[r] += w[r][c / 4][c % 4] * value4;
          }
        }
        [[unroll]] for (uint r = 0; r < ROWS; ++r) {
          acc[r][i] = total[r];
        }
      }
    }
    barrier();
  }

  [[unroll]] for (uint r = 0; r < ROWS; ++r) {
    const uint iq = block + r * LANES;
    if (iq < n_q) {
      const float inv = sum[r] == 0.0 ? 0.0 : 1.0 / sum[r];
      const uint dst_row = p.d_off + h * p.d_nb.x + iq * p.d_nb.y + b * p.d_nb.z;
      [[unroll]] for (uint i = 0; i < QUADS; ++i) {
        const vec4 out4 = acc[r][i] * inv;
        const uint at = dst_row + 4 * i;
        d[at] = out4.x;
        d[at + 1] = out4.y;
        d[at + 2] = out4.z;
        d[at + 3] = out4.w;
      }
    }
  }
}
