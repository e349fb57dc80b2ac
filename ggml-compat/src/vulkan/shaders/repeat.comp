#version 450
// repeat and fill, one invocation per output element. repeat: a (shape a_ne) tiled over d;
// fill (OP_FILL): every element f0. F32 or F16 (A_F16) throughout.
#include "common.glsl"

layout(local_size_x = 256) in;
#if defined(A_F16)
layout(std430, binding = 0) readonly buffer SourceA { float16_t a[]; };
layout(std430, binding = 3) writeonly buffer Dest { float16_t d[]; };
#else
layout(std430, binding = 0) readonly buffer SourceA { float a[]; };
layout(std430, binding = 3) writeonly buffer Dest { float d[]; };
#endif

void main() {
  const uint i = group_index() * 256 + gl_LocalInvocationID.x;
  if (i >= p.ne.x * p.ne.y * p.ne.z * p.ne.w) {
    return;
  }
  const uvec4 c = coords(i, p.ne);
#if defined(OP_FILL)
#if defined(A_F16)
  d[p.d_off + at(c, p.d_nb)] = float16_t(p.f0);
#else
  d[p.d_off + at(c, p.d_nb)] = p.f0;
#endif
#else
  d[p.d_off + at(c, p.d_nb)] = a[p.a_off + at(c % p.a_ne, p.a_nb)];
#endif
}
