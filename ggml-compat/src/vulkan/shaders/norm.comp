#version 450
// One workgroup per row (x, y, z = rows i1, i2, i3): NORM gives (x - mean) / sqrt(var + eps),
// RMS_NORM x / sqrt(mean(x^2) + eps); eps is f0. F32 with any strides.
#include "common.glsl"

layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };

shared float partial[256];

float row_sum(float v) {
  const uint t = gl_LocalInvocationID.x;
  partial[t] = v;
  barrier();
  [[unroll]] for (uint s = 128; s > 0; s >>= 1) {
    if (t < s) {
      partial[t] += partial[t + s];
    }
    barrier();
  }
  const float total = partial[0];
  barrier();
  return total;
}

void main() {
  const uint t = gl_LocalInvocationID.x;
  const uint n = p.ne.x;
  const uvec4 r = uvec4(0, gl_WorkGroupID.x, gl_WorkGroupID.y, gl_WorkGroupID.z);
  const uint src = p.a_off + at(r, p.a_nb);
  const uint dst = p.d_off + at(r, p.d_nb);
#if defined(OP_NORM)
  float s = 0.0;
  for (uint i = t; i < n; i += 256) {
    s += a[src + i * p.a_nb.x];
  }
  const float mean = row_sum(s) / float(n);
  float v = 0.0;
  for (uint i = t; i < n; i += 256) {
    const float x = a[src + i * p.a_nb.x] - mean;
    v += x * x;
  }
  const float inv = 1.0 / sqrt(row_sum(v) / float(n) + p.f0);
  for (uint i = t; i < n; i += 256) {
    d[dst + i * p.d_nb.x] = (a[src + i * p.a_nb.x] - mean) * inv;
  }
#else
  float s = 0.0;
  for (uint i = t; i < n; i += 256) {
    const float x = a[src + i * p.a_nb.x];
    s += x * x;
  }
  const float inv = 1.0 / sqrt(row_sum(s) / float(n) + p.f0);
  for (uint i = t; i < n; i += 256) {
    d[dst + i * p.d_nb.x] = a[src + i * p.a_nb.x] * inv;
  }
#endif
}
