/* Placing tensors in back-end buffers: a linear allocator, the graph allocator and the
 * allocation of every tensor of a no_alloc context. */
#ifndef GGML_ALLOC_H
#define GGML_ALLOC_H

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The same typedefs appear in ggml-backend.h; C11 allows the repetition. */
typedef struct ggml_backend_buffer_type* ggml_backend_buffer_type_t;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend* ggml_backend_t;

/* Linear placement into one buffer, each tensor at the next aligned offset. */
struct ggml_tallocr {
  ggml_backend_buffer_t buffer;
  void* base;
  size_t alignment;
  size_t offset;
};

GGML_API struct ggml_tallocr ggml_tallocr_new(ggml_backend_buffer_t buffer);
/* Aborts when the buffer has no room left for the tensor. */
GGML_API enum ggml_status ggml_tallocr_alloc(struct ggml_tallocr* talloc, struct ggml_tensor* tensor);

/* Graph allocator: gives every unallocated tensor of a graph a place in a compute buffer (one
 * per buffer type), growing the buffers as needed. Tensors flagged INPUT are placed first and never share memory;
 * tensors flagged OUTPUT are never reused; any other intermediate may share memory with tensors computed after its last
 * use. Tensors that already have data stay where they are. */
typedef struct ggml_gallocr* ggml_gallocr_t;

GGML_API ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft);
GGML_API ggml_gallocr_t ggml_gallocr_new_n(ggml_backend_buffer_type_t* bufts, int n_bufs);
GGML_API void ggml_gallocr_free(ggml_gallocr_t galloc);

/* Grows the buffers to fit the graph without placing its tensors. The _n form takes a buffer
 * index per node and per leaf (NULL: buffer 0) and keeps them for ggml_gallocr_alloc_graph.
 * false when a buffer cannot grow. */
GGML_API bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph* graph);
GGML_API bool ggml_gallocr_reserve_n(ggml_gallocr_t galloc, struct ggml_cgraph* graph, const int* node_buffer_ids,
                                     const int* leaf_buffer_ids);

/* Places the graph's tensors, with the buffer indices of the last reserve_n when the graph has
 * as many nodes and leaves as that one, else all in buffer 0. false when a buffer cannot grow. */
GGML_API bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph* graph);

GGML_API size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id);

/* Every tensor of a no_alloc context that has no data yet, in creation order, in one buffer (a
 * combined buffer when the type's largest allocation forces more than one). NULL on failure and
 * also when no tensor needed space. */
GGML_API size_t ggml_backend_alloc_ctx_tensors_from_buft_size(struct ggml_context* ctx,
                                                              ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context* ctx,
                                                                        ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context* ctx, ggml_backend_t backend);

#ifdef __cplusplus
}
#endif

#endif /* GGML_ALLOC_H */
