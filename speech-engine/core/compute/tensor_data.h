#pragma once
// Tensor data out of a model file: weights read into back-end buffers one tensor at a time (straight
// into host memory, through a single host staging buffer elsewhere), single F32 tensors read into
// host memory, and F16 or BF16 weights promoted to F32 copies (pointwise convolutions on the CPU by default).

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/include/transcribe.h"

#include "ggml.h"
#include "gguf.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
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

// Reads tensors' bytes out of one open model file, each byte once: a tensor in host memory is read
// straight into its storage (whose buffer is first faulted in, on huge pages while they come cheap:
// populate_weight_pages), any other through one host staging area that only grows. Neither is
// cleared first, since every byte of the tensor comes from the file.
class TensorFileReader {
 public:
  enum Outcome : std::int32_t { kRead, kSeekFailed, kShortRead };

  explicit TensorFileReader(std::FILE* file) : file_(file) {}

  // The ggml_nbytes(tensor) bytes at `offset` of the file into the tensor, which has storage. After
  // kShortRead the tensor holds an unspecified mix of old and new bytes.
  Outcome read(std::uint64_t offset, ggml_tensor* tensor);

  // The caller faulted in the part of `buffer` the reads go to: it is not faulted in again.
  void treat_as_populated(ggml_backend_buffer_t buffer) { populated_ = buffer; }

 private:
  std::FILE* file_;
  ggml_backend_buffer_t populated_ = nullptr;  // the host buffer last faulted in ahead of its reads
  std::unique_ptr<unsigned char[]> staging_;
  std::size_t staging_size_ = 0;
};

// A weight slot and the tensor it holds now.
using ConvPwSlot = std::pair<ggml_tensor**, ggml_tensor*>;

// What a promotion converts, where it runs and how it reports (each message after "<label>: ";
// `promoted` follows "promoted <count> "). The defaults are the F16 pointwise promotion of the
// CPU back end.
struct F32Promotion {
  ggml_type source = GGML_TYPE_F16;
  bool cpu_only = true;  // false: on every primary back end
  const char* alloc_failed = "conv_pw f32 promotion buffer alloc failed";
  const char* no_trait = "no f16 to_float trait \xE2\x80\x94 skipping conv pw promotion";
  const char* promoted = "conv pointwise weights from F16 \xE2\x86\x92 F32 for CPU backend";
};

// On a primary back end `how` admits: F32 copies of the listed weights (all of type how.source)
// in a new context and buffer on the primary back end (handed to the caller, who releases them
// with the model), each slot pointed at its copy. Elsewhere, or for an empty list, nothing
// changes. TRANSCRIBE_OK, or TRANSCRIBE_ERR_BACKEND when the context or buffer cannot be made.
transcribe_status transcribe_promote_conv_pw_f32(const BackendSet& set, const std::vector<ConvPwSlot>& slots,
                                                 const char* label, ggml_context** out_ctx,
                                                 ggml_backend_buffer_t* out_buffer,
                                                 const F32Promotion& how = F32Promotion{});

}  // namespace transcribe
