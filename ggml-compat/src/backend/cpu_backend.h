// The CPU back end object, made by the CPU device.
#pragma once

#include "ggml-compat/src/backend/backend_objects.h"

namespace ggml_compat::backend {

// NULL when memory runs out.
ggml_backend_t new_cpu_backend(ggml_backend_dev_t device);

}  // namespace ggml_compat::backend
