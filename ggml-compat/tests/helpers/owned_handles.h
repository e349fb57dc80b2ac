// Owning handles for the runtime's C objects, so a failing assertion never leaks them.
#pragma once

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#include <memory>

namespace ggml_test {

// A unique_ptr never calls its deleter on null, so an empty handle frees nothing. A ggml context
// that gguf_init_from_file creates alongside stays alive and needs its own GgmlPtr.
struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

// Frees the context's tensors and graphs too, so no ggml_tensor pointer from it may outlive the
// handle.
struct GgmlDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

struct GallocDeleter {
  void operator()(ggml_gallocr_t galloc) const { ggml_gallocr_free(galloc); }
};
using GallocPtr = std::unique_ptr<ggml_gallocr, GallocDeleter>;

struct BackendDeleter {
  void operator()(ggml_backend_t backend) const { ggml_backend_free(backend); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendDeleter>;

struct BufferDeleter {
  void operator()(ggml_backend_buffer_t buffer) const { ggml_backend_buffer_free(buffer); }
};
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferDeleter>;

// Leaves the back ends it was given alive; they keep their own handles. Locals die in reverse
// order, so declare the scheduler after them.
struct SchedDeleter {
  void operator()(ggml_backend_sched_t sched) const { ggml_backend_sched_free(sched); }
};
using SchedPtr = std::unique_ptr<ggml_backend_sched, SchedDeleter>;

}  // namespace ggml_test
