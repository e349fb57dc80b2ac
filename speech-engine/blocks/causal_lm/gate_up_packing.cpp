/*
 * Joins separate gate and up matrices into single weight tensors held in one back-end buffer. It
 * works in two passes: the first checks each entry and declares its tensor, then one allocation
 * gives all of them storage, and the second copies the bytes through host memory. The caller
 * reaches the results through the pointers stored in its entries, while PackedWeights owns them
 * until packed_free.
 */
#include "speech-engine/blocks/causal_lm/gate_up_packing.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <vector>

namespace transcribe::causal_lm {

// `packed` should come in empty, as its members are overwritten without being freed. The entries'
// target pointers are set before any data is copied, so after a false they may point to tensors
// without storage or contents.
bool pack_gate_up(ggml_backend_t backend, std::int32_t hidden, std::int32_t intermediate,
                  std::span<const GateUpEntry> entries, PackedWeights& packed, const char* name) {
  if (name == nullptr) {
    name = "causal_lm";
  }
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name,
                   hidden, intermediate, entries.size());
    return false;
  }
  // The context holds only tensor descriptions (no_alloc is true), so its size depends on the
  // number of entries, not on the weights.
  packed.ctx = ggml_init(ggml_init_params{entries.size() * ggml_tensor_overhead() + 1024, nullptr, true});
  if (packed.ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
    return false;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& entry = entries[i];
    if (entry.gate == nullptr || entry.up == nullptr || entry.packed == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
      return false;
    }
    if (entry.gate->type != entry.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                     static_cast<int>(entry.gate->type), static_cast<int>(entry.up->type));
      return false;
    }
    // Reading a tensor without storage would stop the process inside the runtime.
    if (entry.gate->buffer == nullptr || entry.up->buffer == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has no tensor data", name, i);
      return false;
    }
    // A row of a block type must hold whole blocks, or the tensor cannot be made.
    if (hidden % ggml_blck_size(entry.gate->type) != 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
      return false;
    }
    ggml_tensor* tensor = ggml_new_tensor_2d(packed.ctx, entry.gate->type, hidden, std::int64_t{2} * intermediate);
    if (tensor == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
      return false;
    }
    *entry.packed = tensor;
  }
  packed.buffer = ggml_backend_alloc_ctx_tensors(packed.ctx, backend);
  if (packed.buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
    return false;
  }
  ggml_backend_buffer_set_usage(packed.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  // One host buffer serves all entries and only ever grows to the largest matrix.
  std::vector<std::uint8_t> staging;
  for (const GateUpEntry& entry : entries) {
    ggml_tensor* tensor = *entry.packed;
    const std::size_t gate_bytes = ggml_nbytes(entry.gate);
    const std::size_t up_bytes = ggml_nbytes(entry.up);
    // Catches sources whose size is not hidden x intermediate. For 1024 x 4096 in F16 each source
    // has 8388608 bytes and the packed tensor 16777216.
    if (ggml_nbytes(tensor) != gate_bytes + up_bytes) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name,
                     ggml_nbytes(tensor), gate_bytes, up_bytes);
      return false;
    }
    staging.resize(std::max({staging.size(), gate_bytes, up_bytes}));
    // Rows are stored one after another, so appending the up bytes at offset gate_bytes appends
    // its rows below the gate's.
    ggml_backend_tensor_get(entry.gate, staging.data(), 0, gate_bytes);
    ggml_backend_tensor_set(tensor, staging.data(), 0, gate_bytes);
    ggml_backend_tensor_get(entry.up, staging.data(), 0, up_bytes);
    ggml_backend_tensor_set(tensor, staging.data(), gate_bytes, up_bytes);
  }
  return true;
}

// The pointers that pack_gate_up stored in the entries' targets dangle after this call.
void packed_free(PackedWeights& packed) {
  transcribe_free_buffer(packed.buffer);
  packed.buffer = nullptr;
  ggml_free(packed.ctx);
  packed.ctx = nullptr;
}

}  // namespace transcribe::causal_lm
