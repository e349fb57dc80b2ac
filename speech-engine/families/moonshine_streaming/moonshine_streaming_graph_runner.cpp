/*
 * Wraps the stages of running a ggml graph on a session. A runner calls fresh_graph_context,
 * builds its graph with graph_input, calls allocate_graph, writes its input values, then calls
 * compute_graph and reads the results. The context and scheduler are shared through the session,
 * so starting another graph ends the life of the previous one's tensors.
 */
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_graph_runner.h"

#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_encoder.h"

namespace transcribe::moonshine_streaming {

transcribe_status fresh_graph_context(MoonshineStreamingSession& s, std::size_t bytes, const char* message) {
  if (moonshine::reset_graph_ctx(&s, bytes)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// A scheduler failure returns its own status and message, not the one passed in. The reset
// discards the last allocation, so earlier results must have been read by now.
transcribe_status allocate_graph(MoonshineStreamingSession& s, ggml_cgraph* graph, const char* message) {
  if (const transcribe_status status = ensure_scheduler(s); status != TRANSCRIBE_OK) return status;
  ggml_backend_sched_reset(s.sched);
  if (ggml_backend_sched_alloc_graph(s.sched, graph)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// The thread count is applied on each run, so a changed session setting takes effect at the next
// one.
transcribe_status compute_graph(MoonshineStreamingSession& s, ggml_cgraph* graph, const char* message) {
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  if (message != nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2,
                         const char* name) {
  // Sizes of 1 are left out of the rank unless a later one is larger: (64, 1, 3) stays
  // three-dimensional, (64, 1, 1) becomes a vector.
  ggml_tensor* t = ne2 > 1   ? ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2)
                   : ne1 > 1 ? ggml_new_tensor_2d(ctx, type, ne0, ne1)
                             : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace transcribe::moonshine_streaming
