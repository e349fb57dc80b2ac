// From a graph node to the family that computes it on the Vulkan device.
#pragma once

#include "ggml.h"

#include <cstddef>

namespace ggml_compat::vulkan {

class Recorder;

// Views, reshapes, permutes and transposes: nothing to compute.
bool is_metadata_op(const ggml_tensor* node);
// A shader exists for the node's op, types and shapes, and its tensors fit one binding each.
// Everything else stays on the CPU.
bool op_supported(const ggml_tensor* node, size_t max_binding_range);
// Records the node's dispatches; false when it cannot (the computation then fails).
bool record_op(Recorder& recorder, const ggml_tensor* node);

}  // namespace ggml_compat::vulkan
