/*
 * Turns a backend request and a device index into an ordered list of started ggml backends, one of
 * them marked as primary. A positive index picks one registry device; otherwise a CPU request
 * skips the GPUs, and other requests scan for the first usable one, with the automatic request
 * falling back to the CPU. On success the CPU backend stands last, after the GPU and the
 * accelerators. The set owns the listed backends and is emptied before each fill. The abort
 * callback is installed only after a fill has succeeded.
 */
#include "speech-engine/core/compute/backend_set.h"

#include "speech-engine/core/compute/backend_abort.h"
#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace transcribe {

namespace {

bool starts_with(const char* text, std::string_view prefix) {
  return text != nullptr && std::string_view(text).starts_with(prefix);
}

// Integrated GPUs count too, so an explicit index may name one.
bool is_gpu_type(enum ggml_backend_dev_type type) {
  return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

const char* device_name_or_unknown(ggml_backend_dev_t device) {
  const char* name = ggml_backend_dev_name(device);
  return name != nullptr ? name : "?";
}

// On for "*" or when the value occurs in the device name.
bool switch_matches_device(const char* variable, const char* device_name) {
  const char* value = transcribe_getenv_nonempty(variable);
  if (value == nullptr) {
    return false;
  }
  // The match is a case-sensitive substring, so a short value can select several devices.
  return std::strcmp(value, "*") == 0 || std::string_view(device_name).find(value) != std::string_view::npos;
}

// The only source of this signal here is the test switch; a real check needs a Metal device query.
bool metal_lacks_simdgroup_mm(const char* device_name) {
  return switch_matches_device("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name);
}

// A device whose initialisation throws counts as failed; the throw is logged and skipped.
ggml_backend_t init_device_guarded(ggml_backend_dev_t device, const char* label) {
  const char* name = device_name_or_unknown(device);
  try {
    // Thrown inside the try block, so an injected failure takes the same path as a real one.
    if (switch_matches_device("TRANSCRIBE_TEST_DEV_INIT_THROW", name)) {
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    }
    return ggml_backend_dev_init(device, nullptr);
  } catch (const std::exception& error) {
    transcribe_log(TRANSCRIBE_LOG_WARNING, "%s: device \"%s\" init threw: %s - skipping it", label, name, error.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_WARNING, "%s: device \"%s\" init threw an unknown exception - skipping it", label,
                   name);
  }
  // Reached only after a caught exception. Since ggml_backend_dev_init can return null as well,
  // callers cover both kinds of failure with one null test.
  return nullptr;
}

// The generic GPU kind acts as a wildcard: the automatic request maps to it, and pick_gpu then
// accepts a GPU of any kind. A CPU request would map to it too, so callers must deal with those
// first.
std::int32_t required_kind(std::int32_t request) {
  switch (request) {
    case TRANSCRIBE_BACKEND_METAL: return TRANSCRIBE_BACKEND_KIND_METAL;
    case TRANSCRIBE_BACKEND_VULKAN: return TRANSCRIBE_BACKEND_KIND_VULKAN;
    case TRANSCRIBE_BACKEND_CUDA: return TRANSCRIBE_BACKEND_KIND_CUDA;
    default: return TRANSCRIBE_BACKEND_KIND_GPU;
  }
}

void warn_metal_without_simdgroup_mm(const char* label, const char* device_name) {
  transcribe_log(TRANSCRIBE_LOG_WARNING,
                 "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may "
                 "be incorrect and very slow",
                 label, device_name);
}

// A null backend means that no candidate was usable. Otherwise the backend is already started, and
// the receiver must put it in a set or free it.
struct PickedGpu {
  ggml_backend_t backend = nullptr;
  std::int32_t kind = TRANSCRIBE_BACKEND_KIND_UNKNOWN;
};

// Discrete GPUs in registry order, then integrated ones; the first of the wanted kind that starts.
PickedGpu pick_gpu(std::int32_t wanted, const char* label) {
  // Two passes over the registry give the order: with an integrated GPU at index 0 and a discrete
  // one at index 1, the candidates are 1, then 0.
  std::vector<ggml_backend_dev_t> candidates;
  const size_t count = ggml_backend_dev_count();
  for (enum ggml_backend_dev_type type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (size_t i = 0; i < count; ++i) {
      ggml_backend_dev_t device = ggml_backend_dev_get(i);
      if (ggml_backend_dev_type(device) == type) {
        candidates.push_back(device);
      }
    }
  }
  for (ggml_backend_dev_t device : candidates) {
    const std::int32_t kind = transcribe_backend_kind_of(device);
    // Filtering comes before the start, so a request for one kind does not initialise devices of
    // another.
    if (wanted != TRANSCRIBE_BACKEND_KIND_GPU && kind != wanted) {
      continue;
    }
    ggml_backend_t backend = init_device_guarded(device, label);
    if (backend == nullptr) {
      continue;
    }
    const char* name = device_name_or_unknown(device);
    if (kind == TRANSCRIBE_BACKEND_KIND_METAL && metal_lacks_simdgroup_mm(name)) {
      // The automatic search can still move on to another device or the CPU, so it gives this one
      // back. A request for Metal has no such alternative and keeps the device with a warning.
      if (wanted == TRANSCRIBE_BACKEND_KIND_GPU) {
        transcribe_log(TRANSCRIBE_LOG_WARNING,
                       "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", label, name);
        transcribe_free_backend(backend);
        continue;
      }
      warn_metal_without_simdgroup_mm(label, name);
    }
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", label, transcribe_backend_kind_name(kind), name);
    return {backend, kind};
  }
  return {};
}

// Asked for by type, so a load without a GPU starts no GPU driver.
void add_accelerators(BackendSet& set, const char* label) {
  const size_t count = ggml_compat_backend_dev_count_of_type(GGML_BACKEND_DEVICE_TYPE_ACCEL);
  for (size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_compat_backend_dev_get_of_type(GGML_BACKEND_DEVICE_TYPE_ACCEL, i);
    ggml_backend_t backend = init_device_guarded(device, label);
    // Accelerators are optional: one that fails to start is left out and the load goes on.
    if (backend != nullptr) {
      set.backends.push_back(backend);
      transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", label, device_name_or_unknown(device));
    }
  }
}

// Logs the failure itself, so callers only have to turn null into an error status.
ggml_backend_t init_cpu(const char* label) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", label);
  }
  return cpu;
}

// Callers run this before adding anything else, which puts the GPU at the front of the list. The
// list owns the backend; primary is a second pointer to it and must not be freed separately.
void make_primary(BackendSet& set, ggml_backend_t backend, std::int32_t kind) {
  set.backends.push_back(backend);
  set.primary = backend;
  set.primary_kind = kind;
}

// After the primary GPU: accelerators, then the CPU back end last.
transcribe_status finish_after_gpu(BackendSet& set, const char* label) {
  add_accelerators(set, label);
  ggml_backend_t cpu = init_cpu(label);
  if (cpu == nullptr) {
    // The GPU and accelerators already started stay in the set after this failure, until release()
    // or the destructor frees them.
    return TRANSCRIBE_ERR_BACKEND;
  }
  set.backends.push_back(cpu);
  return TRANSCRIBE_OK;
}

transcribe_status init_explicit_device(std::int32_t request, std::int32_t index, const char* label, BackendSet& set) {
  const size_t count = ggml_backend_dev_count();
  // With two devices in the registry, index 1 is the last one accepted and index 2 is refused.
  if (static_cast<size_t>(index) >= count) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d out of range [0, %zu)", label, index, count);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  ggml_backend_dev_t device = ggml_backend_dev_get(static_cast<size_t>(index));
  const char* name = device_name_or_unknown(device);
  if (!is_gpu_type(ggml_backend_dev_type(device))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d (%s) is not a GPU device", label, index, name);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int32_t kind = transcribe_backend_kind_of(device);
  // The automatic request takes whichever GPU the index names. A request by kind must agree with
  // it, so a Vulkan request with the index of a CUDA device is refused before that device starts.
  if (request != TRANSCRIBE_BACKEND_AUTO && kind != required_kind(request)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d is a %s device but %s was requested", label, index,
                   transcribe_backend_kind_name(kind), transcribe_backend_kind_name(required_kind(request)));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  ggml_backend_t backend = init_device_guarded(device, label);
  if (backend == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize gpu_device %d (%s)", label, index, name);
    return TRANSCRIBE_ERR_BACKEND;
  }
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using %s backend (gpu_device %d): %s", label,
                 transcribe_backend_kind_name(kind), index, name);
  // Unlike in the automatic scan, a device chosen by index is kept after the warning.
  if (kind == TRANSCRIBE_BACKEND_KIND_METAL && metal_lacks_simdgroup_mm(name)) {
    warn_metal_without_simdgroup_mm(label, name);
  }
  make_primary(set, backend, kind);
  return finish_after_gpu(set, label);
}

transcribe_status fill_backends(std::int32_t request, std::int32_t gpu_device, const char* label, BackendSet& set) {
  // Comes before the argument checks, so a refused call also drops the backends of an earlier
  // fill.
  set.release();
  // Relies on AUTO and CUDA being the lowest and highest request values; a new value outside them
  // must widen this test.
  const bool request_in_range = request >= TRANSCRIBE_BACKEND_AUTO && request <= TRANSCRIBE_BACKEND_CUDA;
  set.request = request_in_range ? request : 0;
  if (label == nullptr) {
    label = "transcribe";
  }
  if (gpu_device < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: gpu_device must be >= 0 (got %d)", label, gpu_device);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!request_in_range) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", label, request);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const bool cpu_request = request == TRANSCRIBE_BACKEND_CPU || request == TRANSCRIBE_BACKEND_CPU_ACCEL;
  // Index 0 leads to the ordinary selection below and not to registry device 0, so only indexes
  // from 1 up name a device.
  if (gpu_device > 0) {
    if (cpu_request) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d is invalid for a CPU backend request", label, gpu_device);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return init_explicit_device(request, gpu_device, label, set);
  }

  if (cpu_request) {
    ggml_backend_t cpu = init_cpu(label);
    if (cpu == nullptr) {
      return TRANSCRIBE_ERR_BACKEND;
    }
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", label,
                   request == TRANSCRIBE_BACKEND_CPU ? "strict" : "with accel");
    // The CPU becomes primary now but is pushed only after the accelerators, which keeps it last
    // in the list.
    set.primary = cpu;
    set.primary_kind = TRANSCRIBE_BACKEND_KIND_CPU;
    if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) {
      add_accelerators(set, label);
    }
    set.backends.push_back(cpu);
    return TRANSCRIBE_OK;
  }

  PickedGpu gpu = pick_gpu(required_kind(request), label);
  // Only the automatic request survives without a GPU. The set then has no primary until the CPU
  // backend has started and takes that role.
  if (gpu.backend == nullptr) {
    if (request != TRANSCRIBE_BACKEND_AUTO) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", label,
                     transcribe_backend_kind_name(required_kind(request)));
      return TRANSCRIBE_ERR_BACKEND;
    }
  } else {
    make_primary(set, gpu.backend, gpu.kind);
  }
  add_accelerators(set, label);
  ggml_backend_t cpu = init_cpu(label);
  if (cpu == nullptr) {
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (set.primary == nullptr) {
    set.primary = cpu;
    set.primary_kind = TRANSCRIBE_BACKEND_KIND_CPU;
  }
  set.backends.push_back(cpu);
  return TRANSCRIBE_OK;
}

}  // namespace

BackendSet::~BackendSet() { release(); }

// Frees through the list alone, because primary points at one of its entries and freeing it too
// would be a double free. With the list cleared, a second call frees nothing.
void BackendSet::release() noexcept {
  for (ggml_backend_t backend : backends) {
    transcribe_free_backend(backend);
  }
  backends.clear();
  primary = nullptr;
  primary_kind = TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  request = 0;
}

// After a failure the set may still hold started backends that lack the abort callback, so callers
// must go by the status and not by whether the list is empty.
transcribe_status transcribe_init_backends(std::int32_t request, std::int32_t gpu_device, const char* label,
                                           BackendSet& set) {
  const transcribe_status status = fill_backends(request, gpu_device, label, set);
  if (status == TRANSCRIBE_OK) {
    transcribe_install_backend_abort(set.backends);
  }
  return status;
}

// The device type decides first, and only GPUs are told apart further, by registry name. A GPU
// with a missing or unlisted name gets the generic kind, so only the automatic request can select
// it.
std::int32_t transcribe_backend_kind_of(ggml_backend_dev_t device) {
  if (device == nullptr) {
    return TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  }
  const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
  if (type == GGML_BACKEND_DEVICE_TYPE_CPU) {
    return TRANSCRIBE_BACKEND_KIND_CPU;
  }
  if (type == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
    return TRANSCRIBE_BACKEND_KIND_ACCEL;
  }
  if (!is_gpu_type(type)) {
    return TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  }
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  const char* reg_name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
  // A prefix is enough, so a name with a suffix, such as "CUDA0", still matches.
  if (starts_with(reg_name, "MTL") || starts_with(reg_name, "Metal")) return TRANSCRIBE_BACKEND_KIND_METAL;
  if (starts_with(reg_name, "Vulkan")) return TRANSCRIBE_BACKEND_KIND_VULKAN;
  if (starts_with(reg_name, "CUDA")) return TRANSCRIBE_BACKEND_KIND_CUDA;
  if (starts_with(reg_name, "SYCL")) return TRANSCRIBE_BACKEND_KIND_SYCL;
  return TRANSCRIBE_BACKEND_KIND_GPU;
}

// Returns string literals, so the result is never null, needs no freeing and can go straight into
// a log format.
const char* transcribe_backend_kind_name(std::int32_t kind) {
  switch (kind) {
    case TRANSCRIBE_BACKEND_KIND_CPU: return "cpu";
    case TRANSCRIBE_BACKEND_KIND_METAL: return "metal";
    case TRANSCRIBE_BACKEND_KIND_VULKAN: return "vulkan";
    case TRANSCRIBE_BACKEND_KIND_CUDA: return "cuda";
    case TRANSCRIBE_BACKEND_KIND_SYCL: return "sycl";
    case TRANSCRIBE_BACKEND_KIND_ACCEL: return "accel";
    case TRANSCRIBE_BACKEND_KIND_GPU: return "gpu";
    default: return "unknown";
  }
}

}  // namespace transcribe
