// Shared by every shader: the push-constant block (OpParams on the C++ side) and the flat
// invocation index over a grid that may be spread across two or three dimensions.
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_control_flow_attributes : enable

layout(push_constant) uniform Params {
  uvec4 ne;
  uvec4 a_ne;
  uvec4 a_nb;
  uvec4 b_ne;
  uvec4 b_nb;
  uvec4 d_nb;
  uint a_off;
  uint b_off;
  uint c_off;
  uint d_off;
  float f0;
  float f1;
  uint u0;
  uint u1;
} p;

uint group_index() {
  return (gl_WorkGroupID.z * gl_NumWorkGroups.y + gl_WorkGroupID.y) * gl_NumWorkGroups.x + gl_WorkGroupID.x;
}

// The four coordinates of flat element i of shape ne (dimension 0 fastest).
uvec4 coords(uint i, uvec4 ne) {
  uvec4 c;
  c.x = i % ne.x;
  i /= ne.x;
  c.y = i % ne.y;
  i /= ne.y;
  c.z = i % ne.z;
  c.w = i / ne.z;
  return c;
}

uint at(uvec4 c, uvec4 nb) { return c.x * nb.x + c.y * nb.y + c.z * nb.z + c.w * nb.w; }
