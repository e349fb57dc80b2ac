#pragma once
// The compute back ends of one model: the primary one that holds the weights, the accelerators
// that initialised, and always the CPU back end last as the fallback of the schedulers.

#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"

#include <cstdint>
#include <vector>

namespace transcribe {

enum BackendKind : std::int32_t {
  TRANSCRIBE_BACKEND_KIND_UNKNOWN = 0,
  TRANSCRIBE_BACKEND_KIND_CPU = 1,
  TRANSCRIBE_BACKEND_KIND_METAL = 2,
  TRANSCRIBE_BACKEND_KIND_VULKAN = 3,
  TRANSCRIBE_BACKEND_KIND_CUDA = 4,
  TRANSCRIBE_BACKEND_KIND_SYCL = 5,
  TRANSCRIBE_BACKEND_KIND_ACCEL = 6,
  TRANSCRIBE_BACKEND_KIND_GPU = 7,  // any other GPU; as a request, any GPU at all
};

// Owns the back ends in `backends` and releases them (contained) when destroyed or refilled.
struct BackendSet {
  BackendSet() = default;
  BackendSet(const BackendSet&) = delete;
  BackendSet& operator=(const BackendSet&) = delete;
  ~BackendSet();

  // Releases every back end and empties the set.
  void release() noexcept;

  std::int32_t request = 0;          // the transcribe_backend_request, 0 when it was out of range
  ggml_backend_t primary = nullptr;  // also in `backends`
  std::int32_t primary_kind = TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  std::vector<ggml_backend_t> backends;  // highest priority first, the CPU back end last
};

// Fills the set for a request (a transcribe_backend_request) and device index (0 = engine's
// choice). TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for a bad request or device index;
// TRANSCRIBE_ERR_BACKEND when a required back end or the CPU back end cannot start. Every
// message begins with `label` (the family name). The back ends that take an abort callback get
// the engine's, which asks the session running on the calling thread (backend_abort.h).
transcribe_status transcribe_init_backends(std::int32_t request, std::int32_t gpu_device, const char* label,
                                           BackendSet& set);

std::int32_t transcribe_backend_kind_of(ggml_backend_dev_t device);
const char* transcribe_backend_kind_name(std::int32_t kind);

}  // namespace transcribe
