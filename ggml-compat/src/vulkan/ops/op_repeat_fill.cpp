// repeat (a tiled over the destination's shape) and fill (every element one value), F32 or F16.
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

namespace ggml_compat::vulkan {

bool repeat_fill_supported(const ggml_tensor* node) {
  // Fill is settled first because it reads no source; src[0] is looked at only for repeat.
  if (node->op == GGML_OP_FILL) {
    return is_f32_or_f16(node);
  }
  const ggml_tensor* a = node->src[0];
  // Each destination extent must be a whole multiple of the source's: {2,3} tiles {4,3} but not
  // {5,3}.
  return is_f32_or_f16(a) && node->type == a->type && ggml_can_repeat(a, node);
}

bool record_repeat_fill(Recorder& recorder, const ggml_tensor* node) {
  const bool fill = node->op == GGML_OP_FILL;
  const bool half = node->type == GGML_TYPE_F16;
  OpParams params;
  shape_of(node, params.ne);
  Binding ba, bd;
  if (!recorder.bind(node, word_size(node->type), bd) || !strides_of(node, params.d_nb)) {
    return false;
  }
  // A fill leaves ba empty and a's shape and strides unset, and dispatches with the first source
  // slot unused. Its value travels as a 32-bit float even when the destination is F16.
  if (fill) {
    params.f0 = param_f32(node, 0);
  } else {
    const ggml_tensor* a = node->src[0];
    shape_of(a, params.a_ne);
    if (!recorder.bind(a, word_size(a->type), ba) || !strides_of(a, params.a_nb)) {
      return false;
    }
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  // The destination's type alone picks the variant, since repeat_fill_supported requires a
  // repeat's source to have the same type.
  const char* shader = fill ? (half ? "fill_f16" : "fill_f32") : (half ? "repeat_f16" : "repeat_f32");
  return recorder.dispatch(shader, ba, Binding{}, Binding{}, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
