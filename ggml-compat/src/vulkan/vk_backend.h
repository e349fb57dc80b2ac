// The Vulkan back end: computes a graph as one command buffer of dispatches on its device and
// waits for it, so it needs no separate synchronisation. Every node must be in the device's
// memory and supported (the scheduler sees to both); otherwise the computation fails.
#pragma once

#include "ggml-backend.h"

namespace ggml_compat::vulkan {

class Context;

// NULL when out of memory.
ggml_backend_t new_backend(ggml_backend_dev_t device, Context& context);

}  // namespace ggml_compat::vulkan
