// im2col, 1-D and 2-D, from F32 or F16 images to F32 or F16 rows: with mul_mat it makes the
// convolutions (conv_1d and conv_2d build exactly these two nodes).
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

namespace ggml_compat::vulkan {
namespace {

const char* im2col_shader(ggml_type image, ggml_type out) {
  if (image == GGML_TYPE_F32) {
    return out == GGML_TYPE_F32 ? "im2col_f32_f32" : "im2col_f32_f16";
  }
  return out == GGML_TYPE_F16 ? "im2col_f16_f16" : nullptr;
}

}  // namespace

bool im2col_supported(const ggml_tensor* node) {
  const ggml_tensor* image = node->src[1];
  const bool plain = is_type(image, GGML_TYPE_F32) || is_type(image, GGML_TYPE_F16);
  return plain && ggml_is_contiguous(node) && im2col_shader(image->type, node->type) != nullptr;
}

bool record_im2col(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* kernel = node->src[0];
  const ggml_tensor* image = node->src[1];
  const bool two_d = node->op_params[6] != 0;
  OpParams params;
  shape_of(node, params.ne);
  params.a_ne[0] = static_cast<uint32_t>(kernel->ne[0]);
  params.a_ne[1] = two_d ? static_cast<uint32_t>(kernel->ne[1]) : 1u;
  params.a_ne[2] = static_cast<uint32_t>(two_d ? image->ne[2] : image->ne[1]);
  params.a_ne[3] = two_d ? 1u : 0u;
  // Strides, paddings and dilations; the 1-D form has no second dimension.
  params.a_nb[0] = static_cast<uint32_t>(node->op_params[0]);
  params.a_nb[1] = two_d ? static_cast<uint32_t>(node->op_params[1]) : 1u;
  params.a_nb[2] = static_cast<uint32_t>(node->op_params[2]);
  params.a_nb[3] = two_d ? static_cast<uint32_t>(node->op_params[3]) : 0u;
  params.u0 = static_cast<uint32_t>(node->op_params[4]);
  params.u1 = two_d ? static_cast<uint32_t>(node->op_params[5]) : 1u;
  params.b_ne[0] = static_cast<uint32_t>(image->ne[0]);
  params.b_ne[1] = two_d ? static_cast<uint32_t>(image->ne[1]) : 1u;
  uint32_t image_nb[4];
  if (!strides_of(image, image_nb) || !strides_of(node, params.d_nb)) {
    return false;
  }
  // The image's strides as width, height, channel, batch.
  params.b_nb[0] = image_nb[0];
  params.b_nb[1] = two_d ? image_nb[1] : 0u;
  params.b_nb[2] = two_d ? image_nb[2] : image_nb[1];
  params.b_nb[3] = two_d ? image_nb[3] : image_nb[2];
  Binding bb, bd;
  if (!recorder.bind(image, word_size(image->type), bb) || !recorder.bind(node, word_size(node->type), bd)) {
    return false;
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  return recorder.dispatch(im2col_shader(image->type, node->type), Binding{}, bb, Binding{}, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
