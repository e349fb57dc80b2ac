#version 450
// Direct depthwise 2-D convolution, one invocation per output element (ow, oh, c, n): channel c
// of the image (b, F32, any strides) with kernel slice c (a, F32 or F16: K_F16; width, height
// and channel strides a_nb.x, a_nb.y, a_nb.w), kernel rows outer and columns inner as the CPU
// adds them, taps outside the image skipped. a_ne.xy = kernel width and height, b_ne.xy = image
// width and height; strides a_ne.zw, paddings b_ne.zw (signed), dilations u0, u1.
#include "common.glsl"

layout(local_size_x = 256) in;
#if defined(K_F16)
layout(std430, binding = 0) readonly buffer Kernel { float16_t kernel[]; };
#else
layout(std430, binding = 0) readonly buffer Kernel { float kernel[]; };
#endif
layout(std430, binding = 1) readonly buffer Image { float image[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
  const int iw_n = int(p.b_ne.x);
  const int ih_n = int(p.b_ne.y);
  const uint plane = p.b_off + c.z * p.b_nb.z + c.w * p.b_nb.w;
  const uint taps = p.a_off + c.z * p.a_nb.w;
  float acc = 0.0;
  for (uint kh = 0; kh < p.a_ne.y; ++kh) {
    const int ih = int(c.y * p.a_ne.w + kh * p.u1) - int(p.b_ne.w);
    if (ih < 0 || ih >= ih_n) {
      continue;
    }
    for (uint kw = 0; kw < p.a_ne.x; ++kw) {
      const int iw = int(c.x * p.a_ne.z + kw * p.u0) - int(p.b_ne.z);
      if (iw < 0 || iw >= iw_n) {
        continue;
      }
      acc += image[plane + uint(iw) * p.b_nb.x + uint(ih) * p.b_nb.y] *
             float(kernel[taps + kw * p.a_nb.x + kh * p.a_nb.y]);
    }
  }
  d[p.d_off + at(c, p.d_nb)] = acc;
}
