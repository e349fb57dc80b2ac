#pragma once
// Rewrites of a conformer encoder's weights that the families apply once, right after loading:
// the convolution module's batch norm folded into a per-channel scale and shift, and F16
// pointwise-convolution weights promoted to F32 for the CPU kernels.

#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::conformer {

// Slots of FamilyLayerWeights the rewrites read and write.
enum FamilyLayerSlot : std::size_t {
  kSlotAttnQBias = 9,
  kSlotPosBiasU = 17,
  kSlotPosBiasV = 18,
  kSlotConvPointwise1Weight = 21,
  kSlotConvPointwise2Weight = 25,
  kSlotConvBnWeight = 27,
  kSlotConvBnBias = 28,
  kSlotConvBnRunningMean = 29,
  kSlotConvBnRunningVar = 30,
  kSlotBnScale = 31,
  kSlotBnShift = 32,
};

// Per channel: scale = weight / sqrt(running_var + 1e-5), shift = bias - running_mean x scale.
void fold_batch_norm_values(const std::vector<float>& weight, const std::vector<float>& bias,
                            const std::vector<float>& mean, const std::vector<float>& var, std::vector<float>& scale,
                            std::vector<float>& shift);

// Fills every layer's scale and shift slots with F32 [d_model] tensors in a new context and
// buffer on `backend` (handed to the caller, who frees them with the model). TRANSCRIBE_OK;
// TRANSCRIBE_ERR_BACKEND when the context or buffer cannot be made; TRANSCRIBE_ERR_GGUF_LOAD when
// a batch-norm tensor is not a readable F32 vector of d_model values.
transcribe_status fold_batch_norm(std::vector<FamilyLayerWeights>& layers, std::int64_t d_model, ggml_backend_t backend,
                                  ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);

// Hands every layer's F16 pointwise weights (first, then second, layer by layer) to the engine's
// promotion: on a CPU primary back end each slot then holds an F32 copy. Its status.
transcribe_status promote_pointwise_weights(std::vector<FamilyLayerWeights>& layers, const BackendSet& backends,
                                            const char* label, ggml_context** out_ctx,
                                            ggml_backend_buffer_t* out_buffer);

// The values of an F32 tensor with storage; false (nothing logged) for another type or none.
bool read_f32_values(const ggml_tensor* tensor, std::vector<float>& out);

}  // namespace transcribe::conformer
