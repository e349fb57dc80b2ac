// get_rows: rows of F32, F16 or Q8_0 picked by I32 indices, written as F32.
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
  return a->type != GGML_TYPE_Q8_0 || a->nb[0] == ggml_type_size(a->type);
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

}  // namespace ggml_compat::vulkan
