#pragma once
// A model's weights given storage and their bytes in one step, the one way every family loads them.
// On the CPU back end a weight whose bytes sit in the file at an offset its type can be read from
// (any offset for F16) points into a private mapping of the file (the page cache's own memory, on
// 2 MiB entries where the kernel holds the file on huge folios) instead of being copied; the other
// tensors live in anonymous memory right after the mapping and are read as before. A weight written later copies
// its page; the file is never changed. Elsewhere every tensor goes to the back end's buffer and is
// read through staging.

#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace transcribe {

// Where one weight's bytes are in the model file.
struct TensorInFile {
  ggml_tensor* tensor = nullptr;
  std::uint64_t offset = 0;  // from the start of the file
  std::uint64_t bytes = 0;   // what the file's record says; must be the tensor's size
};

// The storage of one model's weights: a back-end buffer, and on the CPU the address range it
// covers (the file mapping and the anonymous memory after it), unmapped on release.
class ModelWeights {
 public:
  ModelWeights() = default;
  ~ModelWeights() { reset(); }
  ModelWeights(const ModelWeights&) = delete;
  ModelWeights& operator=(const ModelWeights&) = delete;

  // Frees the buffer, then the range. The tensors that pointed into it must not be used after.
  void reset() noexcept;

  ggml_backend_buffer_t buffer() const { return buffer_; }
  // Bytes of weights that point into the file mapping (0 off the CPU).
  std::size_t mapped_bytes() const { return mapped_bytes_; }
  // The range holding the mapping and the rest (empty off the CPU).
  const void* range_begin() const { return range_; }
  std::size_t range_bytes() const { return range_bytes_; }

 private:
  friend class WeightsPlacement;
  ggml_backend_buffer_t buffer_ = nullptr;
  void* range_ = nullptr;
  std::size_t range_bytes_ = 0;
  std::size_t mapped_bytes_ = 0;
};

// The alignment a tensor of `type` needs where its bytes start: the largest power of two that
// divides its block size, at most 8 (never less than any of its fields need).
std::size_t transcribe_natural_alignment(ggml_type type);

// The alignment a weight's file offset needs for the weight to point into the file mapping: none
// for F16, which the CPU kernels read at any address (a legacy file puts half its F16 weights at
// odd offsets), the natural alignment for every other type.
std::size_t transcribe_mapped_alignment(ggml_type type);

// Gives every tensor of `weights` storage for `backend` in `out` (released first) and fills each
// tensor of `sources` with its bytes from the file at `path`, in order. Tensors of `weights` not in
// `sources` get storage only. TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after a message (a file
// shorter than a record is a "short read" of that tensor); `out` is empty then.
transcribe_status transcribe_load_weights(const char* path, std::span<const TensorInFile> sources,
                                          ggml_context* weights, ggml_backend_t backend, const char* label,
                                          ModelWeights& out);

// The same for a GGUF file: every tensor of `weights` from its record in `gguf`.
transcribe_status transcribe_load_gguf_weights(const char* path, const gguf_context* gguf, ggml_context* weights,
                                               ggml_backend_t backend, const char* label, ModelWeights& out);

}  // namespace transcribe
