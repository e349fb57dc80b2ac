#version 450
// im2col, one invocation per output element: output row (ow, oh, n) holds the window of b (the
// image: [IW, IH, IC, N], strides b_nb) at that position, input channel slowest, then kernel
// row, then kernel column, zeros outside the image. a_ne = kernel width, kernel height, input
// channels, 1 for the 2-D form (the 1-D form has one image row and no oh); a_nb holds strides
// 0 and 1 and paddings 0 and 1 (signed), u0 and u1 the dilations; b_ne.xy the image width and
// height. F32 or F16 in, F32 or F16 out (rounded to nearest even).
#include "common.glsl"

layout(local_size_x = 256) in;
#if defined(B_F32)
layout(std430, binding = 1) readonly buffer Image { float b[]; };
#else
layout(std430, binding = 1) readonly buffer Image { float16_t b[]; };
#endif
#if defined(D_F32)
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };
#else
layout(std430, binding = 3) writeonly buffer Dest { float16_t d[]; };
#endif

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const bool two_d = p.a_ne.w != 0;
  const uint kw_n = p.a_ne.x;
  const uint kh_n = p.a_ne.y;
  const uint ic = c.x / (kh_n * kw_n);
  const uint kh = (c.x / kw_n) % kh_n;
  const uint kw = c.x % kw_n;
  const uint ow = c.y;
  const uint oh = two_d ? c.z : 0;
  const uint n = two_d ? c.w : c.z;
  const int iw = int(ow * p.a_nb.x + kw * p.u0) - int(p.a_nb.z);
  const int ih = two_d ? int(oh * p.a_nb.y + kh * p.u1) - int(p.a_nb.w) : 0;
  float v = 0.0;
  if (iw >= 0 && iw < int(p.b_ne.x) && ih >= 0 && ih < int(p.b_ne.y)) {
    v = float(b[p.b_off + uint(iw) * p.b_nb.x + uint(ih) * p.b_nb.y + ic * p.b_nb.z + n * p.b_nb.w]);
  }
#if defined(D_F32)
  d[p.d_off + at(c, p.d_nb)] = v;
#else
  d[p.d_off + at(c, p.d_nb)] = float16_t(v);
#endif
}
