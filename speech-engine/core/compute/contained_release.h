#pragma once
// Releasing back-end objects from destructors: nothing thrown on the way gets out; it is logged
// as a warning and the resource may leak.

#include "ggml-backend.h"

namespace transcribe {

void transcribe_free_backend(ggml_backend_t backend) noexcept;
void transcribe_free_buffer(ggml_backend_buffer_t buffer) noexcept;
void transcribe_free_sched(ggml_backend_sched_t sched) noexcept;

}  // namespace transcribe
