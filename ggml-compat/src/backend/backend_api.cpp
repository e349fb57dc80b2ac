// Entry points of back ends.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"

extern "C" {

// Accepts a null handle and gives it a printable name, so a caller can log it without a test.
const char* ggml_backend_name(ggml_backend_t backend) { return backend == nullptr ? "NULL" : backend->name(); }

// Deleting a null handle does nothing; otherwise the virtual destructor runs the derived back
// end's clean-up.
void ggml_backend_free(ggml_backend_t backend) { delete backend; }

ggml_backend_dev_t ggml_backend_get_device(ggml_backend_t backend) {
  GGML_ASSERT(backend != nullptr);
  return backend->device;
}

// The buffer type comes from the device, not from the back end itself, so a back end without a
// device aborts here. The allocation, alignment and maximum-size calls below all pass through this
// check.
ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
  GGML_ASSERT(backend != nullptr && backend->device != nullptr);
  return backend->device->buffer_type();
}

ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
  return ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
  return ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(backend));
}

size_t ggml_backend_get_max_size(ggml_backend_t backend) {
  return ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(backend));
}

void ggml_backend_synchronize(ggml_backend_t backend) {
  GGML_ASSERT(backend != nullptr);
  backend->synchronize();
}

enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph* cgraph) {
  GGML_ASSERT(backend != nullptr && cgraph != nullptr);
  // An exception must not cross the C boundary, so whatever the back end throws is logged and
  // becomes GGML_STATUS_FAILED.
  try {
    return backend->graph_compute(cgraph);
  } catch (...) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: back end %s failed\n", __func__, backend->name());
    return GGML_STATUS_FAILED;
  }
}

// Submits the graph, then synchronizes before returning. The synchronize call is made after a
// failed submission too, and the status returned is that of the submission.
enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* cgraph) {
  const ggml_status status = ggml_backend_graph_compute_async(backend, cgraph);
  ggml_backend_synchronize(backend);
  return status;
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor* op) {
  GGML_ASSERT(backend != nullptr);
  return ggml_backend_dev_supports_op(backend->device, op);
}

bool ggml_backend_supports_buft(ggml_backend_t backend, ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(backend != nullptr);
  return ggml_backend_dev_supports_buft(backend->device, buft);
}

bool ggml_backend_offload_op(ggml_backend_t backend, const struct ggml_tensor* op) {
  GGML_ASSERT(backend != nullptr);
  return ggml_backend_dev_offload_op(backend->device, op);
}

}  // extern "C"
