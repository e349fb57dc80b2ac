// The direct depthwise 2-D convolution: F32 images, F32 or F16 kernels, any strides (the plain
// and the channel-major layouts alike).
#include "ggml-compat/src/vulkan/ops/op_common.h"
#include "ggml-compat/src/vulkan/ops/op_families.h"
#include "ggml-compat/src/vulkan/vk_recorder.h"

namespace ggml_compat::vulkan {

// The kernel has one plane per image channel: its third dimension is 1 and its fourth matches the
// channel count, and the output keeps the image's channels and batches. The type tests come first
// because is_type is false for a null tensor, so the shape tests after them never read through
// one.
bool conv_2d_dw_supported(const ggml_tensor* node) {
  const ggml_tensor* kernel = node->src[0];
  const ggml_tensor* image = node->src[1];
  const bool kernel_type = is_type(kernel, GGML_TYPE_F32) || is_type(kernel, GGML_TYPE_F16);
  return kernel_type && is_type(image, GGML_TYPE_F32) && is_type(node, GGML_TYPE_F32) && kernel->ne[2] == 1 &&
         kernel->ne[3] == image->ne[2] && node->ne[2] == image->ne[2] && node->ne[3] == image->ne[3];
}

bool record_conv_2d_dw(Recorder& recorder, const ggml_tensor* node) {
  const ggml_tensor* kernel = node->src[0];
  const ggml_tensor* image = node->src[1];
  OpParams params;
  shape_of(node, params.ne);
  params.a_ne[0] = static_cast<uint32_t>(kernel->ne[0]);
  params.a_ne[1] = static_cast<uint32_t>(kernel->ne[1]);
  // The shape slots left over carry parameters. The kernel's last two sizes need no slot, being 1
  // and the channel count already in params.ne[2].
  params.a_ne[2] = static_cast<uint32_t>(node->op_params[0]);  // strides
  params.a_ne[3] = static_cast<uint32_t>(node->op_params[1]);
  params.b_ne[0] = static_cast<uint32_t>(image->ne[0]);
  params.b_ne[1] = static_cast<uint32_t>(image->ne[1]);
  // The image's channel and batch counts equal the node's, so these two slots are free as well.
  params.b_ne[2] = static_cast<uint32_t>(node->op_params[2]);  // paddings
  params.b_ne[3] = static_cast<uint32_t>(node->op_params[3]);
  params.u0 = static_cast<uint32_t>(node->op_params[4]);  // dilations
  params.u1 = static_cast<uint32_t>(node->op_params[5]);
  Binding ba, bb, bd;
  // The kernel is bound and its strides counted in its own word: a packed F16 kernel 3 wide has
  // nb[1] = 6 bytes, which becomes 3.
  if (!recorder.bind(kernel, word_size(kernel->type), ba) || !recorder.bind(image, 4, bb) ||
      !recorder.bind(node, 4, bd) || !strides_of(kernel, params.a_nb) || !strides_of(image, params.b_nb) ||
      !strides_of(node, params.d_nb)) {
    return false;
  }
  uint32_t groups[3];
  if (!grid_for(static_cast<uint64_t>(ggml_nelements(node)), 256, groups)) {
    return false;
  }
  const char* shader = kernel->type == GGML_TYPE_F16 ? "conv_dw_k16" : "conv_dw_k32";
  return recorder.dispatch(shader, ba, bb, Binding{}, bd, params, groups);
}

}  // namespace ggml_compat::vulkan
