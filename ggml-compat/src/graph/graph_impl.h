// Internal layout of computation graphs (shared with the back-end and allocator code).
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>

// Open-addressing set of tensor pointers with an occupancy bitset.
struct ggml_hash_set {
  size_t size;
  uint32_t* used;
  struct ggml_tensor** keys;
};

struct ggml_cgraph {
  int size;     // capacity of nodes and of leafs
  int n_nodes;  // tensors computed by an operation, in execution order
  int n_leafs;  // inputs, weights and constants (op NONE)
  struct ggml_tensor** nodes;
  struct ggml_tensor** leafs;
  struct ggml_tensor** grads;  // unused; reserved when created with grads
  struct ggml_hash_set visited;
};

namespace ggml_core {

// Smallest prime from a fixed list that is at least min_size.
size_t hash_size_for(size_t min_size);

inline constexpr size_t kHashFull = static_cast<size_t>(-1);

// Slot of key, or of the free slot where it would go; kHashFull when the set is full.
size_t hash_find(const ggml_hash_set& set, const ggml_tensor* key);
bool hash_contains(const ggml_hash_set& set, const ggml_tensor* key);
// Inserts key; returns false when it was already present.
bool hash_insert(ggml_hash_set& set, ggml_tensor* key);

}  // namespace ggml_core

// A graph over nodes [i0, i1) of cgraph, sharing its arrays (no leaves, no visited set).
struct ggml_cgraph ggml_graph_view(struct ggml_cgraph* cgraph, int i0, int i1);
