#version 450
// flash_attn_ext, one workgroup per query row (x: query, y: head, z: batch): the scores of every
// key in shared memory, their softmax, then the weighted sum of the value rows. Queries (a, F32)
// meet half keys (b, K_F16) rounded to half, as the CPU does; values (c) are F32 or F16 (V_F16).
// Parameters, packed to fit the push constants:
//   ne = D_v, heads, queries, batches (the destination's shape);  a_ne = D_k, keys, key heads,
//   mask present;  a_nb.xyz, b_ne.xyz, b_nb.xyz, d_nb.xyz = row, head and batch strides of q, k,
//   v and the destination;  mask (binding 4, F16): row stride a_nb.w, head stride d_nb.w, batch
//   stride u0, heads and batches b_ne.w and b_nb.w (repeated), offset u1;  f0 = scale, f1 = the
//   logit soft cap (0: none). A row whose every key is masked gives zeros.
#include "common.glsl"

layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Queries { float q[]; };
#if defined(K_F16)
layout(std430, binding = 1) readonly buffer Keys { float16_t k[]; };
#else
layout(std430, binding = 1) readonly buffer Keys { float k[]; };
#endif
#if defined(V_F16)
layout(std430, binding = 2) readonly buffer Values { float16_t v[]; };
#else
layout(std430, binding = 2) readonly buffer Values { float v[]; };
#endif
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };
layout(std430, binding = 4) readonly buffer Mask { float16_t mask[]; };

const uint kMaxKeys = 3072;
const uint kMaxDim = 512;
shared float scores[kMaxKeys];
shared float query[kMaxDim];
shared float partial[64];

float reduce(float value, bool take_max) {
  const uint t = gl_LocalInvocationID.x;
  partial[t] = value;
  barrier();
  [[unroll]] for (uint s = 32; s > 0; s >>= 1) {
    if (t < s) {
      partial[t] = take_max ? max(partial[t], partial[t + s]) : partial[t] + partial[t + s];
    }
    barrier();
  }
  const float result = partial[0];
  barrier();
  return result;
}

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint iq = gl_WorkGroupID.x;
  const uint h = gl_WorkGroupID.y;
  const uint b = gl_WorkGroupID.z;
  const uint d_k = p.a_ne.x;
  const uint n_kv = p.a_ne.y;
  const uint h_kv = h / (p.ne.y / p.a_ne.z);
  const uint q_row = p.a_off + iq * p.a_nb.x + h * p.a_nb.y + b * p.a_nb.z;
  const uint k_head = p.b_off + h_kv * p.b_ne.y + b * p.b_ne.z;
  const uint v_head = p.c_off + h_kv * p.b_nb.y + b * p.b_nb.z;
  const uint m_row = p.u1 + iq * p.a_nb.w + (h % p.b_ne.w) * p.d_nb.w + (b % p.b_nb.w) * p.u0;

  for (uint i = t; i < d_k; i += 64) {
#if defined(K_F16)
    query[i] = float(float16_t(q[q_row + i]));
#else
    query[i] = q[q_row + i];
#endif
  }
  barrier();

  float top = -1.0 / 0.0;
  for (uint j = t; j < n_kv; j += 64) {
    const uint key = k_head + j * p.b_ne.x;
    float dot = 0.0;
    for (uint i = 0; i < d_k; ++i) {
      dot += query[i] * float(k[key + i]);
    }
    float s = p.f1 != 0.0 ? p.f1 * tanh(dot * p.f0 / p.f1) : dot * p.f0;
    if (p.a_ne.w != 0) {
      s += float(mask[m_row + j]);
    }
    scores[j] = s;
    top = max(top, s);
  }
  top = reduce(top, true);
  float sum = 0.0;
  for (uint j = t; j < n_kv; j += 64) {
    const float w = top == -1.0 / 0.0 ? 0.0 : exp(scores[j] - top);
    scores[j] = w;
    sum += w;
  }
  sum = reduce(sum, false);
  const float inv = sum == 0.0 ? 0.0 : 1.0 / sum;
  const uint dst_row = p.d_off + h * p.d_nb.x + iq * p.d_nb.y + b * p.d_nb.z;
  for (uint e = t; e < p.ne.x; e += 64) {
    float acc = 0.0;
    for (uint j = 0; j < n_kv; ++j) {
      acc += scores[j] * float(v[v_head + j * p.b_nb.x + e]);
    }
    d[dst_row + e] = acc * inv;
  }
}
