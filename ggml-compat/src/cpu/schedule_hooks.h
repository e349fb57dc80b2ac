// A hook the runtime's tests use to see how a graph's nodes are spread over threads; not part of
// the API.
#pragma once

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills, for each of the graph's nodes, the phase it is computed in (-1 for nodes that compute
// nothing) and the one thread computing it (-1 when the threads of a phase share it). Returns
// the number of phases.
GGML_API int ggml_compat_graph_schedule(const struct ggml_cgraph* graph, int n_threads, int* phase_of_node,
                                        int* thread_of_node);

#ifdef __cplusplus
}
#endif
