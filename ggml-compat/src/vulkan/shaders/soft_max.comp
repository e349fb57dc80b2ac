#version 450
// One workgroup per row: softmax of (f0 * x + slope * mask), the mask (b, F32 or F16) read at
// row i1 of its head i2 % b_ne.z and batch i3 % b_ne.w when u0 is set. The head's ALiBi slope
// is 1 unless f1 (max_bias) is above 0: then heads below a_ne.x take powers of a_ne.y, the
// others odd powers of a_ne.z (float bits). With u1 set, c holds one more logit per head (its
// sink, stride a_ne.w) that joins the normalisation only. F32 x and d with any strides.
#include "common.glsl"

layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
#if defined(MASK_F32)
layout(std430, binding = 1) readonly buffer Mask { float mask[]; };
#else
layout(std430, binding = 1) readonly buffer Mask { float16_t mask[]; };
#endif
layout(std430, binding = 2) readonly buffer Sinks { float sinks[]; };
layout(std430, binding = 3) buffer Dest { float d[]; };

shared float partial[256];

float reduce(float v, bool take_max) {
  const uint t = gl_LocalInvocationID.x;
  partial[t] = v;
  barrier();
  [[unroll]] for (uint s = 128; s > 0; s >>= 1) {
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
  const uint n = p.ne.x;
  const uvec4 r = uvec4(0, gl_WorkGroupID.x, gl_WorkGroupID.y, gl_WorkGroupID.z);
  const uint src = p.a_off + at(r, p.a_nb);
  const uint dst = p.d_off + at(r, p.d_nb);
  const uint m = p.b_off + r.y * p.b_nb.y + (r.z % p.b_ne.z) * p.b_nb.z + (r.w % p.b_ne.w) * p.b_nb.w;
  float slope = 1.0;
  if (p.f1 > 0.0) {
    const uint head = r.z;
    const uint n_head_log2 = p.a_ne.x;
    slope = head < n_head_log2 ? pow(uintBitsToFloat(p.a_ne.y), float(head + 1))
                               : pow(uintBitsToFloat(p.a_ne.z), float(2 * (head - n_head_log2) + 1));
  }
  const bool has_sink = p.u1 != 0;
  const float sink = has_sink ? sinks[p.c_off + r.z * p.a_ne.w] : 0.0;
  float top = -1.0 / 0.0;
  for (uint i = t; i < n; i += 256) {
    float x = p.f0 * a[src + i * p.a_nb.x];
    if (p.u0 != 0) {
      x += slope * float(mask[m + i * p.b_nb.x]);
    }
    d[dst + i * p.d_nb.x] = x;
    top = max(top, x);
  }
  top = reduce(top, true);
  if (has_sink) {
    top = max(top, sink);
  }
  float sum = 0.0;
  for (uint i = t; i < n; i += 256) {
    const float e = top == -1.0 / 0.0 ? 0.0 : exp(d[dst + i * p.d_nb.x] - top);
    d[dst + i * p.d_nb.x] = e;
    sum += e;
  }
  sum = reduce(sum, false);
  if (has_sink) {
    sum += exp(sink - top);
  }
  const float inv = sum == 0.0 ? 0.0 : 1.0 / sum;
  for (uint i = t; i < n; i += 256) {
    d[dst + i * p.d_nb.x] *= inv;
  }
}
