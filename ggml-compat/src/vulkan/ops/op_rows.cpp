// get_rows: rows of F32, F16, Q8_0 or Q4_K picked by I32 indices, written as F32; set_rows: F32 or
// F16 rows written to the rows I32 or I64 indices name, converted to F32 or F16.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

namespace ggml_compat::vulkan {
namespace {

const char* rows_shader(ggml_type type) {
  switch (type) {
    case GGML_TYPE_F32: return "get_rows_f32";
    case GGML_TYPE_F16: return "get_rows_f16";
    case GGML_TYPE_Q8_0: return "get_rows_q8_0";
    case GGML_TYPE_Q4_K: return "get_rows_q4_k";
    default: return nullptr;
  }
}

}  // namespace

bool get_rows_supported(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* rows = node->src[1];
  if (rows_shader(a->type) == nullptr || !is_type(rows, GGML_TYPE_I32) || !is_type(node, GGML_TYPE_F32)) {
    return false;
  }
  // Quantised rows are read block by block, so their elements must be packed.
  return !ggml_is_quantized(a->type) || a->nb[0] == ggml_type_size(a->type);
}

bool record_get_rows(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  const ggml_tensor* rows = node->src[1];
  OpParams params;
  shape_of(node, params.ne);
  Binding ba, bb, bd;
  if (!recorder.bind(a, word_size(a->type), ba) || !recorder.bind(rows, 4, bb) || !recorder.bind(node, 4, bd) ||
      !strides_of(a, params.a_nb) || !strides_of(node, params.d_nb)) {
    return false;
  }
  // The index tensor's strides, dimension by dimension from its first.
  for (int i = 0; i < 3; ++i) {
    params.b_nb[i] = static_cast<uint32_t>(rows->nb[i] / 4);
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  return recorder.dispatch(rows_shader(a->type), ba, bb, Binding{}, bd, params, groups);
}

bool set_rows_supported(const ggml_tensor* node) {
  const ggml_tensor* source = node->src[0];
  const ggml_tensor* rows = node->src[1];
  const bool plain_source = is_type(source, GGML_TYPE_F32) || is_type(source, GGML_TYPE_F16);
  const bool plain_dest = is_type(node, GGML_TYPE_F32) || is_type(node, GGML_TYPE_F16);
  if (!plain_source || !plain_dest || !(is_type(rows, GGML_TYPE_I32) || is_type(rows, GGML_TYPE_I64))) {
    return false;
  }
  return source->ne[0] == node->ne[0] && source->ne[2] == node->ne[2] && source->ne[3] == node->ne[3] &&
         rows->ne[0] == source->ne[1] && source->ne[2] % rows->ne[1] == 0 && source->ne[3] % rows->ne[2] == 0;
}

bool record_set_rows(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* source = node->src[0];
  const ggml_tensor* rows = node->src[1];
  OpParams params;
  shape_of(source, params.ne);
  shape_of(rows, params.b_ne);
  // The index tensor's strides in 32-bit words, and its type.
  for (int i = 0; i < 3; ++i) {
    params.b_nb[i] = static_cast<uint32_t>(rows->nb[i] / 4);
  }
  params.u0 = static_cast<uint32_t>(node->ne[1]);
  params.u1 = rows->type == GGML_TYPE_I64 ? 1u : 0u;
  Binding ba, bb, bd;
  if (!recorder.bind(source, word_size(source->type), ba) || !recorder.bind(rows, 4, bb) ||
      !recorder.bind(node, word_size(node->type), bd) || !strides_of(source, params.a_nb) ||
      !strides_of(node, params.d_nb)) {
    return false;
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(source)), 256, groups)) {
    return false;
  }
  const char* shader = source->type == GGML_TYPE_F32
                           ? (node->type == GGML_TYPE_F32 ? "set_rows_f32_f32" : "set_rows_f32_f16")
                           : (node->type == GGML_TYPE_F32 ? "set_rows_f16_f32" : "set_rows_f16_f16");
  return recorder.dispatch(shader, ba, bb, Binding{}, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
