#version 450
// d = f(a) element by element, F32 with any strides. Scale: a * f0 + f1.
#include "common.glsl"

layout(local_size_x = 256) in;
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };

#if defined(OP_GELU)
// The tanh form, evaluated on the input rounded to half precision and rounded back to half, as
// the CPU's table does; inputs beyond +-10 saturate the same way.
float gelu(float x) {
  if (x <= -10.0) {
    return 0.0;
  }
  if (x >= 10.0) {
    return x;
  }
  const float h = float(float16_t(x));
  const float t = tanh(0.7978845608028654 * h * (1.0 + 0.044715 * h * h));
  return float(float16_t(0.5 * h * (1.0 + t)));
}
#endif

#if defined(OP_GELU_ERF)
// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), which GLSL lacks.
float erf_approx(float x) {
  const float t = 1.0 / (1.0 + 0.3275911 * abs(x));
  const float poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  return sign(x) * (1.0 - poly * exp(-x * x));
}
#endif

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const float x = a[p.a_off + at(c, p.a_nb)];
#if defined(OP_SCALE)
  const float y = x * p.f0 + p.f1;
#elif defined(OP_GELU)
  const float y = gelu(x);
#elif defined(OP_SILU)
  const float y = x / (1.0 + exp(-x));
#elif defined(OP_RELU)
  const float y = max(x, 0.0);
#elif defined(OP_GELU_ERF)
  const float y = 0.5 * x * (1.0 + erf_approx(x * 0.7071067811865476));
#elif defined(OP_SIGMOID)
  const float y = 1.0 / (1.0 + exp(-x));
#elif defined(OP_TANH)
  const float y = tanh(x);
#elif defined(OP_SQR)
  const float y = x * x;
#elif defined(OP_SQRT)
  const float y = sqrt(x);
#elif defined(OP_LOG)
  const float y = log(x);
#elif defined(OP_EXP)
  const float y = exp(x);
#elif defined(OP_NEG)
  const float y = -x;
#elif defined(OP_ABS)
  const float y = abs(x);
#endif
  d[p.d_off + at(c, p.d_nb)] = y;
}
