#pragma once
// Packing each layer's gate and up projections into one matrix (gate rows first), so the
// feed-forward needs one matrix product instead of two.

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <span>

namespace transcribe::causal_lm {

// Owns the packed gate-and-up tensors of a model (a weights buffer).
struct PackedWeights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;     // [hidden, intermediate]
  ggml_tensor* up = nullptr;       // [hidden, intermediate], the gate's element type
  ggml_tensor** packed = nullptr;  // receives the [hidden, 2 x intermediate] tensor
};

// Creates one packed tensor per entry on the back end and fills it with the gate's bytes
// followed by the up's. False with an error message beginning with `name` on bad arguments
// or any failure; the packed weights then keep what was created, for packed_free.
bool pack_gate_up(ggml_backend_t backend, std::int32_t hidden, std::int32_t intermediate,
                  std::span<const GateUpEntry> entries, PackedWeights& packed, const char* name);

// Frees the buffer, then the context, and clears both.
void packed_free(PackedWeights& packed);

}  // namespace transcribe::causal_lm
