#pragma once
// The steps every graph runner of the family repeats: a fresh graph context, allocation on the
// session's scheduler and the computation, each failure logged with the runner's own sentence.

#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"

#include "ggml.h"

#include <cstddef>

namespace transcribe::moonshine_streaming {

// Recreates the session's graph context of `bytes`; 7 after `message` when it cannot be made.
transcribe_status fresh_graph_context(MoonshineStreamingSession& s, std::size_t bytes, const char* message);

// Ensures the scheduler, resets it and allocates `graph`; 7 after `message` when allocation fails.
transcribe_status allocate_graph(MoonshineStreamingSession& s, ggml_cgraph* graph, const char* message);

// Computes `graph` with the session's thread count; 4 after `message` (when given) on failure.
transcribe_status compute_graph(MoonshineStreamingSession& s, ggml_cgraph* graph, const char* message);

// An input tensor of the graph being built.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                         const char* name);

}  // namespace transcribe::moonshine_streaming
