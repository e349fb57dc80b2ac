// Entry points of devices and registries.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"

#include <cstring>
#include <exception>

extern "C" {

const char* ggml_backend_dev_name(ggml_backend_dev_t device) {
  GGML_ASSERT(device != nullptr);
  return device->name();
}

const char* ggml_backend_dev_description(ggml_backend_dev_t device) {
  GGML_ASSERT(device != nullptr);
  return device->description();
}

void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t* free, size_t* total) {
  // Both outputs are required, since devices such as the CPU one write to them without checking.
  GGML_ASSERT(device != nullptr && free != nullptr && total != nullptr);
  device->memory(free, total);
}

enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device) {
  GGML_ASSERT(device != nullptr);
  return device->type();
}

void ggml_backend_dev_get_props(ggml_backend_dev_t device, struct ggml_backend_dev_props* props) {
  GGML_ASSERT(device != nullptr && props != nullptr);
  // Cleared first so that a field not assigned below reads as zero.
  std::memset(props, 0, sizeof *props);
  // The name and description are the device's own pointers, not copies, so they are valid only as
  // long as the device keeps them.
  props->name = device->name();
  props->description = device->description();
  device->memory(&props->memory_free, &props->memory_total);
  props->type = device->type();
  props->device_id = device->device_id();
  props->caps = device->caps();
}

ggml_backend_reg_t ggml_backend_dev_backend_reg(ggml_backend_dev_t device) {
  GGML_ASSERT(device != nullptr);
  return device->reg;
}

// Keeps exceptions of the device from crossing the C interface: they are logged and become null. A
// device that itself returns null, as the CPU one does when memory runs out, passes through
// without a message.
ggml_backend_t ggml_backend_dev_init(ggml_backend_dev_t device, const char* params) {
  GGML_ASSERT(device != nullptr);
  try {
    return device->init_backend(params);
  } catch (const std::exception& error) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: device %s failed to start: %s\n", __func__, device->name(),
                             error.what());
  } catch (...) {
    // Something not derived from std::exception carries no text to report, so only the device is
    // named.
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: device %s failed to start\n", __func__, device->name());
  }
  return nullptr;
}

ggml_backend_buffer_type_t ggml_backend_dev_buffer_type(ggml_backend_dev_t device) {
  GGML_ASSERT(device != nullptr);
  return device->buffer_type();
}

ggml_backend_buffer_type_t ggml_backend_dev_host_buffer_type(ggml_backend_dev_t device) {
  GGML_ASSERT(device != nullptr);
  return device->host_buffer_type();
}

// Any exception becomes null, here without a log message. Alignment rules for ptr are those of the
// device; the CPU device aborts on a pointer not aligned to 32 bytes.
ggml_backend_buffer_t ggml_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                            size_t max_tensor_size) {
  GGML_ASSERT(device != nullptr);
  try {
    return device->buffer_from_host_ptr(ptr, size, max_tensor_size);
  } catch (...) {
    return nullptr;
  }
}

// Only the device's own answer is passed on; the CPU device says yes to every op.
bool ggml_backend_dev_supports_op(ggml_backend_dev_t device, const struct ggml_tensor* op) {
  GGML_ASSERT(device != nullptr && op != nullptr);
  return device->supports_op(op);
}

bool ggml_backend_dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(device != nullptr && buft != nullptr);
  return device->supports_buft(buft);
}

bool ggml_backend_dev_offload_op(ggml_backend_dev_t device, const struct ggml_tensor* op) {
  GGML_ASSERT(device != nullptr && op != nullptr);
  return device->offload_op(op);
}

const char* ggml_backend_reg_name(ggml_backend_reg_t reg) {
  GGML_ASSERT(reg != nullptr);
  return reg->name();
}

size_t ggml_backend_reg_dev_count(ggml_backend_reg_t reg) {
  GGML_ASSERT(reg != nullptr);
  return reg->device_count();
}

ggml_backend_dev_t ggml_backend_reg_dev_get(ggml_backend_reg_t reg, size_t index) {
  GGML_ASSERT(reg != nullptr);
  // Checked here so that no registry is asked for a device it does not have. The CPU registry has
  // one device, so index 1 aborts.
  GGML_ASSERT(index < reg->device_count());
  return reg->device(index);
}

// Null means that the registry does not offer a function of that name, so callers must test the
// result before calling it. The name itself must not be null, as it is compared as a string.
void* ggml_backend_reg_get_proc_address(ggml_backend_reg_t reg, const char* name) {
  GGML_ASSERT(reg != nullptr && name != nullptr);
  return reg->proc_address(name);
}

}  // extern "C"
