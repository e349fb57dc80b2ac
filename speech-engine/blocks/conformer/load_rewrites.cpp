/*
 * Rewrites loaded layer weights into forms that are cheaper or simpler to run. Batch norm's four
 * tensors per layer are read back to host memory, folded into a scale and a shift, and written to
 * new backend tensors, while F16 pointwise kernels are gathered and handed on for promotion to
 * F32. Both rewrites work on bound family records and hand the new context and buffer to the
 * caller.
 */
#include "speech-engine/blocks/conformer/load_rewrites.h"

#include "speech-engine/core/compute/tensor_data.h"

#include "ggml-alloc.h"

#include <cmath>

namespace transcribe::conformer {

// Expands (x - mean) / sqrt(var + eps) * weight + bias into x * scale + shift. With weight 2, bias
// 1, mean 3 and var 4, scale is about 1 and shift about -2, so x = 5 gives 3 either way. The other
// inputs must be at least as long as weight.
void fold_batch_norm_values(const std::vector<float>& weight, const std::vector<float>& bias,
                            const std::vector<float>& mean, const std::vector<float>& var, std::vector<float>& scale,
                            std::vector<float>& shift) {
  scale.resize(weight.size());
  shift.resize(weight.size());
  for (std::size_t c = 0; c < weight.size(); ++c) {
    // The small constant keeps a channel with zero variance from dividing by zero.
    scale[c] = weight[c] / std::sqrt(var[c] + 0.00001f);
    shift[c] = bias[c] - mean[c] * scale[c];
  }
}

// A tensor without a buffer has no data to read yet. On false, the output vector is left as it
// was.
bool read_f32_values(const ggml_tensor* tensor, std::vector<float>& out) {
  if (tensor == nullptr || tensor->type != GGML_TYPE_F32 || tensor->buffer == nullptr) {
    return false;
  }
  out.resize(static_cast<std::size_t>(ggml_nelements(tensor)));
  ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
  return true;
}

transcribe_status fold_batch_norm(std::vector<FamilyLayerWeights>& layers, std::int64_t d_model, ggml_backend_t backend,
                                  ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
  *out_ctx = ggml_init(ggml_init_params{ggml_tensor_overhead() * 2 * layers.size() + 256, nullptr, true});
  if (*out_ctx == nullptr) {
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The context holds only tensor descriptions, so every scale and shift must be created before
  // the single allocation that gives them memory.
  for (FamilyLayerWeights& layer : layers) {
    layer[kSlotBnScale] = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d_model);
    layer[kSlotBnShift] = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d_model);
  }
  *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backend);
  if (*out_buffer == nullptr) {
    return TRANSCRIBE_ERR_BACKEND;
  }
  std::vector<float> weight, bias, mean, var, scale, shift;
  const std::size_t d = static_cast<std::size_t>(d_model);
  for (FamilyLayerWeights& layer : layers) {
    // Sizes are checked before folding, which indexes all four vectors by the length of weight. On
    // failure the context and buffer stay in the outputs, still to be released by the caller.
    if (!read_f32_values(layer[kSlotConvBnWeight], weight) || !read_f32_values(layer[kSlotConvBnBias], bias) ||
        !read_f32_values(layer[kSlotConvBnRunningMean], mean) || !read_f32_values(layer[kSlotConvBnRunningVar], var) ||
        weight.size() != d || bias.size() != d || mean.size() != d || var.size() != d) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    fold_batch_norm_values(weight, bias, mean, var, scale, shift);
    ggml_backend_tensor_set(layer[kSlotBnScale], scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(layer[kSlotBnShift], shift.data(), 0, shift.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

transcribe_status promote_pointwise_weights(std::vector<FamilyLayerWeights>& layers, const BackendSet& backends,
                                            const char* label, ggml_context** out_ctx,
                                            ggml_backend_buffer_t* out_buffer) {
  std::vector<ConvPwSlot> slots;
  for (FamilyLayerWeights& layer : layers) {
    for (const std::size_t slot : {kSlotConvPointwise1Weight, kSlotConvPointwise2Weight}) {
      if (layer[slot] != nullptr && layer[slot]->type == GGML_TYPE_F16) {
        // Passes the slot's address along with its tensor, so the vector of layers must not be
        // resized while the list is in use.
        slots.emplace_back(&layer[slot], layer[slot]);
      }
    }
  }
  return transcribe_promote_conv_pw_f32(backends, slots, label, out_ctx, out_buffer);
}

}  // namespace transcribe::conformer
