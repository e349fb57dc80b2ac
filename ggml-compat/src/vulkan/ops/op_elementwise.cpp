// add, sub, mul and div (the second operand repeated over the first), scale, sqr, sqrt, log, and
// the gelu (tanh and erf forms), silu, relu, sigmoid, tanh, exp, neg and abs functions: one invocation per element, F32
// with any strides; and swiglu over packed rows holding both halves.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

namespace ggml_compat::vulkan {
namespace {

// Returns nullptr for an operation without a shader, and elementwise_supported takes that as its
// answer, so a name added here also makes the node supported.
const char* unary_shader(const ggml_tensor* node) {
  switch (node->op) {
    case GGML_OP_SCALE: return "unary_scale";
    case GGML_OP_SQR: return "unary_sqr";
    case GGML_OP_SQRT: return "unary_sqrt";
    case GGML_OP_LOG: return "unary_log";
    // Leaves the switch for the second one. Other operations must return before it, because
    // ggml_get_unary_op asserts that the node is a GGML_OP_UNARY.
    case GGML_OP_UNARY: break;
    default: return nullptr;
  }
  switch (ggml_get_unary_op(node)) {
    case GGML_UNARY_OP_GELU: return "unary_gelu";
    case GGML_UNARY_OP_SILU: return "unary_silu";
    case GGML_UNARY_OP_RELU: return "unary_relu";
    case GGML_UNARY_OP_GELU_ERF: return "unary_gelu_erf";
    case GGML_UNARY_OP_SIGMOID: return "unary_sigmoid";
    case GGML_UNARY_OP_TANH: return "unary_tanh";
    case GGML_UNARY_OP_EXP: return "unary_exp";
    case GGML_UNARY_OP_NEG: return "unary_neg";
    case GGML_UNARY_OP_ABS: return "unary_abs";
    default: return nullptr;
  }
}

// A nullptr also means "not a binary operation": both functions below use it to decide whether
// src[1] is an operand.
const char* binary_shader(ggml_op op) {
  switch (op) {
    case GGML_OP_ADD: return "binary_add";
    case GGML_OP_SUB: return "binary_sub";
    case GGML_OP_MUL: return "binary_mul";
    case GGML_OP_DIV: return "binary_div";
    default: return nullptr;
  }
}

// Passes only the output's shape. The source row is twice as long, which elementwise_supported has
// checked, so the shader can find the second half from params.ne[0].
bool record_swiglu(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  OpParams params;
  shape_of(node, params.ne);
  params.u0 = node->op_params[1] != 0 ? 1u : 0u;  // swapped halves
  Binding ba, bd;
  if (!recorder.bind(a, 4, ba) || !recorder.bind(node, 4, bd) || !strides_of(a, params.a_nb) ||
      !strides_of(node, params.d_nb)) {
    return false;
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  return recorder.dispatch("swiglu", ba, Binding{}, Binding{}, bd, params, groups);
}

}  // namespace

bool elementwise_supported(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  // Has to come before the same-shape test below, which a swiglu node would fail: a source of 8 x
  // 3 gives an output of 4 x 3. A node with its halves in two tensors has src[1] set and is
  // refused.
  if (node->op == GGML_OP_GLU) {
    return is_type(a, GGML_TYPE_F32) && is_type(node, GGML_TYPE_F32) && node->src[1] == nullptr &&
           ggml_get_glu_op(node) == GGML_GLU_OP_SWIGLU && a->nb[0] == sizeof(float) && node->ne[0] * 2 == a->ne[0] &&
           node->ne[1] == a->ne[1] && node->ne[2] == a->ne[2] && node->ne[3] == a->ne[3];
  }
  // The type tests reject a null source before ggml_are_same_shape reads it.
  if (!is_type(node, GGML_TYPE_F32) || !is_type(a, GGML_TYPE_F32) || !ggml_are_same_shape(a, node)) {
    return false;
  }
  if (binary_shader(node->op) != nullptr) {
    const ggml_tensor* b = node->src[1];
    // Each size of a must be a multiple of b's: a 4 x 1 operand repeats over 4 x 3, while a 3 x 1
    // one does not.
    return is_type(b, GGML_TYPE_F32) && ggml_can_repeat(b, a);
  }
  return unary_shader(node) != nullptr;
}

// Expects a node that elementwise_supported accepted; it does not test types or shapes again.
// False means a binding, a stride or the grid did not work out.
bool record_elementwise(Recorder& recorder, const ggml_tensor* node) {
  if (node->op == GGML_OP_GLU) {
    return record_swiglu(recorder, node);
  }
  const bool binary = binary_shader(node->op) != nullptr;
  const ggml_tensor* a = node->src[0];
  OpParams params;
  shape_of(node, params.ne);
  Binding ba, bb, bd;
  if (!recorder.bind(a, 4, ba) || !recorder.bind(node, 4, bd) || !strides_of(a, params.a_nb) ||
      !strides_of(node, params.d_nb)) {
    return false;
  }
  if (binary) {
    const ggml_tensor* b = node->src[1];
    // b goes with its own shape, as it may be smaller than the node and the shader has to repeat
    // it.
    shape_of(b, params.b_ne);
    if (!recorder.bind(b, 4, bb) || !strides_of(b, params.b_nb)) {
      return false;
    }
  } else if (node->op == GGML_OP_SCALE) {
    // The factor, then the offset added after scaling.
    params.f0 = param_f32(node, 0);
    params.f1 = param_f32(node, 1);
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  const char* shader = binary ? binary_shader(node->op) : unary_shader(node);
  return recorder.dispatch(shader, ba, bb, Binding{}, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
