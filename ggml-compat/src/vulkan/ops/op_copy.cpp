// cpy, dup and cont: element i of the source in its logical order to element i of the
// destination in its own, between F32 and F16 either way, with any strides on either side.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

namespace ggml_compat::vulkan {
namespace {

const char* copy_shader(ggml_type from, ggml_type to) {
  if (from == GGML_TYPE_F32) {
    return to == GGML_TYPE_F32 ? "copy_f32_f32" : "copy_f32_f16";
  }
  return to == GGML_TYPE_F32 ? "copy_f16_f32" : "copy_f16_f16";
}

}  // namespace

bool copy_supported(const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  return is_f32_or_f16(a) && is_f32_or_f16(node) && ggml_nelements(a) == ggml_nelements(node);
}

bool record_copy(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* a = node->src[0];
  OpParams params;
  shape_of(node, params.ne);
  shape_of(a, params.a_ne);
  Binding ba, bd;
  if (!recorder.bind(a, word_size(a->type), ba) || !recorder.bind(node, word_size(node->type), bd) ||
      !strides_of(a, params.a_nb) || !strides_of(node, params.d_nb)) {
    return false;
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  return recorder.dispatch(copy_shader(a->type, node->type), ba, Binding{}, Binding{}, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
