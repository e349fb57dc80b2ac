// The Vulkan back end: computes a graph as command buffers of dispatches on its device, waiting
// for each, so it needs no separate synchronisation. Every node must be in the device's
// memory and supported (the scheduler sees to both); otherwise the computation fails.
#pragma once

#include "ggml-backend.h"

namespace ggml_compat::vulkan {

class Context;

// NULL when out of memory.
ggml_backend_t new_backend(ggml_backend_dev_t device, Context& context);

// The registry's "ggml_backend_set_abort_callback": asked before each submission of a graph and
// while its waits go on; true stops the graph after the submission in flight, and the compute
// gives GGML_STATUS_ABORTED. Aborts on a back end that is not one of these.
void set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data);

}  // namespace ggml_compat::vulkan
