#pragma once
// Tensor data out of a model file: weights streamed into back-end buffers one tensor at a time
// through a single host staging buffer, single F32 tensors read into host memory, and F16
// pointwise-convolution weights promoted to F32 when the model runs on the CPU.

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/include/transcribe.h"

#include "ggml.h"
#include "gguf.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace transcribe {

// What transcribe_read_f32_tensor answers. Callers treat TRANSCRIBE_F32_READ_OK and
// TRANSCRIBE_F32_READ_ABSENT (which logs nothing) as success.
enum F32Read : std::int32_t {
  TRANSCRIBE_F32_READ_OK = 0,
  TRANSCRIBE_F32_READ_ABSENT = 1,
  TRANSCRIBE_F32_READ_WRONG_TYPE = 2,
  TRANSCRIBE_F32_READ_WRONG_SIZE = 3,
  TRANSCRIBE_F32_READ_IO = 4,
};

// Reads the named F32 tensor of the file at `path` into `out` (emptied first). expected_count 0
// accepts any element count.
std::int32_t transcribe_read_f32_tensor(const gguf_context* gguf, const char* path, const char* name,
                                        std::size_t expected_count, const char* label, std::vector<float>& out);

// Copies every tensor of `weights` (in context order) from the file's data section into its
// back-end buffer. TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after a message.
transcribe_status transcribe_load_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                              const char* label);

// A weight slot and the F16 tensor it holds now.
using ConvPwSlot = std::pair<ggml_tensor**, ggml_tensor*>;

// On a CPU primary back end: F32 copies of the listed weights in a new context and buffer (handed
// to the caller, who releases them with the model), each slot pointed at its copy. Elsewhere, or
// for an empty list, nothing changes. TRANSCRIBE_OK, or TRANSCRIBE_ERR_BACKEND when the context or
// buffer cannot be made.
transcribe_status transcribe_promote_conv_pw_f32(const BackendSet& set, const std::vector<ConvPwSlot>& slots,
                                                 const char* label, ggml_context** out_ctx,
                                                 ggml_backend_buffer_t* out_buffer);

}  // namespace transcribe
